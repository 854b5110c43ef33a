/*
 * Sets a fixed bar with a back arrow and the title above a body added later through setBody, and
 * passes the arrow's click to the navigator.
 */
#include "qela/app/ui/app_bar_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "qela/app/ui/card_button.h"
#include "qela/app/ui/navigator.h"

namespace qela::app::ui {

AppBarPage::AppBarPage(const QString& title, QWidget* parent) : QWidget(parent), m_title(title) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("qelaAppBar"));
  bar->setMinimumHeight(52);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 4, 16, 4);
  m_back = new QToolButton(bar);
  m_back->setText(QStringLiteral("←"));
  m_back->setToolTip(QStringLiteral("뒤로"));
  m_back->setAutoRaise(true);
  styleAsTextButton(m_back);
  // The navigator is looked up at click time, because the page may be built before it lies in one;
  // outside a navigator the click does nothing.
  connect(m_back, &QToolButton::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->back(this);
  });
  row->addWidget(m_back);
  auto* titleLabel = new QLabel(title, bar);
  titleLabel->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  row->addWidget(titleLabel, 1);
  column->addWidget(bar);
}

// The cast relies on the constructor's QVBoxLayout. A second call adds another body below the
// first.
void AppBarPage::setBody(QWidget* body) { static_cast<QVBoxLayout*>(layout())->addWidget(body, 1); }

}  // namespace qela::app::ui
