/*
 * Shows an empty state with the given title and a fixed notice, for screens and tabs whose builder
 * is not set.
 */
#include "qela/app/shell/not_available.h"

#include <QVBoxLayout>

#include "qela/app/ui/components.h"

namespace qela::app {

NotAvailablePage::NotAvailablePage(const QString& what, QWidget* parent)
    : QWidget(parent), m_what(what) {
  auto* column = new QVBoxLayout(this);
  column->addWidget(new ui::EmptyState(what, QStringLiteral("이 화면은 아직 사용할 수 없습니다."),
                                       ui::Icon::information, nullptr, false, this));
}

}  // namespace qela::app
