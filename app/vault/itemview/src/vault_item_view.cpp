/*
 * Shows one vault item for reading. The constructor builds a card row for each filled field, the
 * site and the memo, and records each row's label and buttons under the row's key. All value text
 * then goes through refresh(), which writes either the value or its mask depending on whether the
 * key is in m_revealed. Reveal clicks change that set and call refresh() again. Copy and open-site
 * clicks start coroutines that report through the navigator's snack bar; revealing and copying ask
 * mayShow() first.
 */
#include "qela/app/itemview/vault_item_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "qela/app/services/api_client.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {
namespace {

// The memo is skipped in the loop over the field specs and gets a card of its own, so this key is
// tested in both places.
const QString kMemo = QStringLiteral("memo");
// The site lives in m_meta, not in m_fields, so refresh() and copyVaultField() compare with this
// key before they read a value. It must differ from every field key, or two rows would share one
// map entry.
const QString kSiteRow = QStringLiteral("#site");

QLabel* valueLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // Stored text is shown literally: with automatic detection a value such as "<b>x</b>" would lose
  // its tags on screen.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // Never selectable: the X11 primary selection would keep a revealed secret.
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setStyleSheet(QStringLiteral("font-size: 15px;"));
  return label;
}

}  // namespace

// Only the "number" key gets a mask derived from its value. When cardNumberMask() yields nothing,
// that key too falls back to the fixed run of dots, which does not change with the length of the
// secret.
QString vaultSecretMask(const QString& key, const QString& value) {
  if (key == QStringLiteral("number")) {
    const QString mask = cardNumberMask(value);
    if (!mask.isEmpty()) return mask;
  }
  return QStringLiteral("••••••••");
}

// The view works on its own clone of the fields. Rows are built with empty labels in display
// order, first the fields, then the site, then the memo, and filled by one refresh() at the end.
VaultItemView::VaultItemView(VaultItemMeta meta, const VaultFields& fields, VaultCopyAction copy,
                             ui::UrlLauncher& launcher, VaultContentsCheck contentsOpen,
                             QWidget* parent)
    : QWidget(parent),
      m_meta(std::move(meta)),
      m_fields(fields.clone()),
      m_copy(std::move(copy)),
      m_launcher(launcher),
      m_contentsOpen(std::move(contentsOpen)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);

  auto* header = new QWidget(this);
  auto* headerColumn = new QVBoxLayout(header);
  headerColumn->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel(m_meta.title, header);
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold;"));
  headerColumn->addWidget(title);
  QString subtitle = vaultTypeLabel(m_meta.type);
  const QString siteName = siteNameFromUrl(m_meta.site);
  if (m_meta.type == VaultItemType::login && !siteName.isEmpty())
    subtitle += QStringLiteral(" · ") + siteName;
  auto* sub = new QLabel(subtitle, header);
  sub->setStyleSheet(QStringLiteral("color: #6B6B73;"));
  headerColumn->addWidget(sub);
  column->addWidget(header);

  // Builds one row and registers its label in m_values and its key in m_order, so calling it twice
  // with one key would orphan the first label. The value stays empty until refresh(). Callers add
  // further buttons through the returned widget's layout.
  const auto row = [&](const QString& key, const QString& label, bool secret,
                       QWidget* parentWidget) {
    auto* w = new QWidget(parentWidget);
    auto* line = new QHBoxLayout(w);
    // The card has no padding of its own: its rows keep their texts off its edge.
    line->setContentsMargins(16, 10, 8, 10);
    line->setSpacing(4);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new QLabel(label, w);
    name->setStyleSheet(QStringLiteral("font-size: 12.5px; color: #6B6B73;"));
    texts->addWidget(name);
    QLabel* value = valueLabel(w);
    texts->addWidget(value);
    line->addLayout(texts, 1);
    m_values[key] = value;
    m_order.push_back(key);
    if (secret) {
      QPushButton* reveal = ui::cardButton(QString(), false, w);
      connect(reveal, &QPushButton::clicked, this, [this, key] {
        // Only the step from hidden to shown needs mayShow(); a value already on screen can be
        // hidden whatever it answers.
        if (!m_revealed.contains(key) && !mayShow()) return;
        if (m_revealed.contains(key)) {
          m_revealed.remove(key);
        } else {
          m_revealed.insert(key);
        }
        refresh();
      });
      // refresh() walks m_reveals and has just the key and the button there, so the button carries
      // the field's label for its tooltip.
      reveal->setProperty("qelaLabel", label);
      // An entry here is also what marks the key as secret: refresh() never masks a key that has
      // no toggle.
      m_reveals[key] = reveal;
      line->addWidget(reveal);
    }
    return w;
  };
  // The copy action comes last on its row, after the reveal toggle or "사이트 열기".
  const auto addCopy = [&](QWidget* rowWidget, const QString& key, const QString& label) {
    QPushButton* copyButton = ui::cardButton(QStringLiteral("복사"), false, rowWidget);
    copyButton->setToolTip(label + QStringLiteral(" 복사"));
    connect(copyButton, &QPushButton::clicked, this,
            [this, key, label] { detach(copyVaultField(label, key), "vault field copy"); });
    m_copies[key] = copyButton;
    rowWidget->layout()->addWidget(copyButton);
  };

  QList<QWidget*> fieldRows;
  for (const VaultFieldSpec& spec : vaultFieldSpecs(m_meta.type)) {
    // Empty fields get no row, and neither does a stored key that the type's specs do not name.
    if (spec.key == kMemo || m_fields.text(spec.key).isEmpty()) continue;
    QWidget* fieldRow = row(spec.key, spec.label, spec.secret, this);
    addCopy(fieldRow, spec.key, spec.label);
    fieldRows << fieldRow;
  }
  if (!fieldRows.isEmpty()) column->addWidget(new ui::GroupedCard(fieldRows, this));
  // Tracks whether a card was added, so that a login with nothing but a site does not show the
  // empty note.
  bool any = !fieldRows.isEmpty();
  if (m_meta.type == VaultItemType::login && !m_meta.site.isEmpty()) {
    QWidget* site = row(kSiteRow, QStringLiteral("웹사이트"), false, this);
    m_openSite = ui::cardButton(QStringLiteral("사이트 열기"), false, site);
    m_openSite->setToolTip(QStringLiteral("사이트 열기"));
    connect(m_openSite, &QPushButton::clicked, this,
            [this] { detach(openVaultSite(m_meta.site), "vault site open"); });
    site->layout()->addWidget(m_openSite);
    addCopy(site, kSiteRow, QStringLiteral("웹사이트"));
    column->addWidget(new ui::GroupedCard({site}, this));
    any = true;
  }
  if (!m_fields.text(kMemo).isEmpty()) {
    const QString memoLabel =
        m_meta.type == VaultItemType::note ? QStringLiteral("내용") : QStringLiteral("메모");
    // The memo counts as secret for every item type, so the text of a note also starts out masked.
    QWidget* memo = row(kMemo, memoLabel, true, this);
    addCopy(memo, kMemo, memoLabel);
    column->addWidget(new ui::GroupedCard({memo}, this));
    any = true;
  }
  if (!any) {
    m_emptyNote =
        new QLabel(QStringLiteral("저장한 내용이 없습니다. [수정]에서 칸을 채워 주세요."), this);
    m_emptyNote->setWordWrap(true);
    column->addWidget(m_emptyNote);
  }
  column->addStretch(1);
  // Has to come after the last row is registered, because it fills only the labels it finds in
  // m_values.
  refresh();
}

VaultItemView::~VaultItemView() {
  // The labels are children of this widget and are deleted by the base destructor, which runs
  // after this body, so the pointers are still valid here.
  for (auto& [key, label] : m_values) label->clear();
}

// Keys in the order the rows were built, which iterating the maps need not give.
QStringList VaultItemView::rowKeys() const {
  QStringList keys;
  for (const QString& key : m_order) keys << key;
  return keys;
}

// Returns what the label displays now, so the mask while a secret is hidden. An unknown key gives
// an empty string.
QString VaultItemView::shownValue(const QString& key) const {
  const auto it = m_values.find(key);
  return it == m_values.end() ? QString() : it->second->text();
}

// Null for a row without a toggle, such as the site row, as well as for an unknown key.
QPushButton* VaultItemView::revealButton(const QString& key) const {
  const auto it = m_reveals.find(key);
  return it == m_reveals.end() ? nullptr : it->second;
}

QPushButton* VaultItemView::copyButton(const QString& key) const {
  const auto it = m_copies.find(key);
  return it == m_copies.end() ? nullptr : it->second;
}

void VaultItemView::refresh() {
  for (const auto& [key, label] : m_values) {
    const QString value = key == kSiteRow ? m_meta.site : m_fields.text(key);
    // Both conditions matter: a key without a toggle is shown at once, a key with one only after
    // it was revealed.
    const bool hidden = m_reveals.contains(key) && !m_revealed.contains(key);
    label->setText(hidden ? vaultSecretMask(key, value) : value);
  }
  for (const auto& [key, button] : m_reveals) {
    const bool shown = m_revealed.contains(key);
    button->setText(shown ? QStringLiteral("가리기") : QStringLiteral("보기"));
    button->setToolTip(button->property("qelaLabel").toString() +
                       (shown ? QStringLiteral(" 가리기") : QStringLiteral(" 보기")));
  }
}

// Label and key come by value, so the coroutine keeps its own copies across the co_await. When
// mayShow() refuses, it ends without copying and without a message.
ui::ScreenTask<> VaultItemView::copyVaultField(QString label, QString key) {
  if (!mayShow()) co_return;
  // The real value, also while the row shows its mask.
  QString value = key == kSiteRow ? m_meta.site : m_fields.text(key);
  // Held here: the view may go while the copy runs.
  const VaultCopyAction copy = m_copy;
  QCoro::Task<> copying = copy(std::move(value));
  co_await std::move(copying);
  if (ui::Navigator* nav = ui::Navigator::of(this)) {
    nav->showSnackBar(label + QStringLiteral("을(를) 복사했습니다. 60초 뒤 클립보드에서 지웁니다."),
                      std::chrono::milliseconds(4000));
  }
}

ui::ScreenTask<> VaultItemView::openVaultSite(QString site) {
  if (!site.contains(QStringLiteral("://"))) site.prepend(QStringLiteral("https://"));
  const std::optional<QUrl> uri = tryParseUri(site);
  bool opened = false;
  if (uri && !uri->host().isEmpty() &&
      (uri->scheme() == QStringLiteral("https") || uri->scheme() == QStringLiteral("http"))) {
    QCoro::Task<bool> opening = ui::openExternalUrl(m_launcher, *uri);
    opened = co_await std::move(opening);
  }
  if (opened) co_return;
  if (ui::Navigator* nav = ui::Navigator::of(this)) {
    nav->showSnackBar(QStringLiteral("사이트를 열지 못했습니다. 주소를 확인해 주세요."),
                      std::chrono::milliseconds(4000));
  }
}

}  // namespace qela::app
