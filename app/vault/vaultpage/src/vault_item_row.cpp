#include "qela/app/vaultpage/vault_item_row.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QVBoxLayout>

#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"

namespace qela::app {
namespace {

constexpr int kMaxBodyWidth = 560;

QString typeGlyph(const std::optional<VaultItemMeta>& meta) {
  if (!meta) return ui::iconGlyph(ui::Icon::lock);
  switch (meta->type) {
    case VaultItemType::login:
      return ui::iconGlyph(ui::Icon::key);
    case VaultItemType::card:
      return QStringLiteral("💳");
    case VaultItemType::note:
      return QStringLiteral("🗒");
  }
  return {};
}

// The first user-perceived character, so a letter with a combining mark stays whole.
QString firstGrapheme(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  const qsizetype end = finder.toNextBoundary();
  return text.left(end < 0 ? text.size() : end);
}

}  // namespace

VaultItemIcon::VaultItemIcon(const std::optional<VaultItemMeta>& meta, int size, QWidget* parent)
    : QLabel(parent) {
  setFixedSize(size, size);
  setAlignment(Qt::AlignCenter);
  const QString trimmed = meta ? meta->title.trimmed() : QString();
  const ui::ToneColors neutral = ui::toneColors(ui::QelaTone::neutral);
  if (meta && meta->type == VaultItemType::login && !trimmed.isEmpty()) {
    setText(firstGrapheme(trimmed).toUpper());
    setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px;"
                                 " font-size: %4px; font-weight: 600;")
                      .arg(neutral.background.name(), neutral.foreground.name())
                      .arg(qRound(size * 0.3))
                      .arg(qRound(size * 0.42)));
  } else {
    setText(typeGlyph(meta));
    setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px; font-size: %4px;")
                      .arg(neutral.background.name(), neutral.foreground.name())
                      .arg(size / 2)
                      .arg(qRound(size * 0.45)));
  }
}

VaultItemRow::VaultItemRow(VaultItemRowOptions options, QWidget* parent)
    : QFrame(parent), m_selected(options.selected), m_onTap(std::move(options.onTap)) {
  setObjectName(QStringLiteral("vaultItemRow"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  const QString top = options.first ? QStringLiteral("20px") : QStringLiteral("0px");
  const QString bottom = options.last ? QStringLiteral("20px") : QStringLiteral("0px");
  setStyleSheet(
      QStringLiteral("QFrame#vaultItemRow { background: %1; border-top-left-radius: %2;"
                     " border-top-right-radius: %2; border-bottom-left-radius: %3;"
                     " border-bottom-right-radius: %3; %4 }")
          .arg(m_selected ? QStringLiteral("#FFF3E6") : QStringLiteral("#FFFFFF"), top, bottom,
               options.last ? QString() : QStringLiteral("border-bottom: 1px solid #ECEAE4;")));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(14);
  row->addWidget(new VaultItemIcon(options.meta, 40, this));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  m_title =
      new QLabel(options.meta ? options.meta->title : QStringLiteral("열 수 없는 항목"), this);
  m_title->setTextFormat(Qt::PlainText);
  m_title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
  m_title->setMinimumWidth(1);
  m_subtitle = new QLabel(options.subtitle, this);
  m_subtitle->setTextFormat(Qt::PlainText);
  m_subtitle->setStyleSheet(QStringLiteral("font-size: 12.5px; color: #6B6B73;"));
  m_subtitle->setMinimumWidth(1);
  texts->addWidget(m_title);
  texts->addWidget(m_subtitle);
  row->addLayout(texts, 1);
  if (options.chevron || options.selected) {
    m_chevron = new QLabel(ui::iconGlyph(ui::Icon::chevron), this);
    if (options.selected) {
      m_chevron->setStyleSheet(QStringLiteral("color: %1;").arg(ui::primaryColor().name()));
    }
    row->addWidget(m_chevron);
  }
}

QString VaultItemRow::title() const { return m_title->text(); }
QString VaultItemRow::subtitle() const { return m_subtitle->text(); }

void VaultItemRow::tap() {
  if (m_onTap) m_onTap();
}

void VaultItemRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    tap();
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void VaultItemRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    tap();
    return;
  }
  QFrame::keyPressEvent(event);
}

VaultItemPage::VaultItemPage(const VaultItemMeta& meta, const VaultFields& fields,
                             VaultCopyAction copy, ui::UrlLauncher& launcher,
                             VaultContentsCheck contentsOpen, QWidget* parent)
    : ui::AppBarPage(vaultTypeLabel(meta.type) + QStringLiteral(" 항목"), parent) {
  auto* bar = findChild<QWidget*>(QStringLiteral("qelaAppBar"));
  m_edit = new QPushButton(QStringLiteral("수정"), bar);
  m_edit->setFlat(true);
  connect(m_edit, &QPushButton::clicked, this, [this] {
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->pop(this, QStringLiteral("edit"));
  });
  bar->layout()->addWidget(m_edit);
  m_more = new QToolButton(bar);
  m_more->setText(QStringLiteral("⋮"));
  m_more->setToolTip(QStringLiteral("항목 더보기"));
  m_more->setAutoRaise(true);
  m_more->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(m_more);
  QAction* remove = menu->addAction(QStringLiteral("지우기"));
  connect(remove, &QAction::triggered, this, [this] { chooseDelete(); });
  m_more->setMenu(menu);
  bar->layout()->addWidget(m_more);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  auto* holder = new QWidget(scroll);
  auto* outer = new QHBoxLayout(holder);
  outer->setContentsMargins(16, 16, 16, 32);
  m_view =
      new VaultItemView(meta, fields, std::move(copy), launcher, std::move(contentsOpen), holder);
  m_view->setMaximumWidth(kMaxBodyWidth);
  outer->addStretch(1);
  outer->addWidget(m_view, 100);
  outer->addStretch(1);
  scroll->setWidget(holder);
  holder->setAutoFillBackground(false);  // setWidget turned it on
  setBody(scroll);
}

void VaultItemPage::chooseDelete() {
  if (ui::Navigator* nav = ui::Navigator::of(this)) nav->pop(this, QStringLiteral("delete"));
}

}  // namespace qela::app
