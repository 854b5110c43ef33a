/*
 * Edits one vault item and turns what was typed into a VaultRecord for the save action. The texts
 * live in m_texts, keyed by field, while the field widgets are thrown away and rebuilt from it
 * whenever the type changes. Edits go through markDirty to refresh, which derives labels, hints,
 * echo modes and the save button from the current state. runVaultItemEditor pushes the page,
 * installs the back guard and waits; saveItem and askBeforeLeaving end that wait by popping the
 * page, with true when the item was stored.
 */
#include "qela/app/itemview/vault_item_editor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

#include "qela/app/items/password_generator.h"
#include "qela/app/itemview/password_generator_dialog.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"

namespace qela::app {
namespace {

constexpr int kMaxBodyWidth = 560;

QString typeChoiceLabel(VaultItemType type) {
  switch (type) {
    case VaultItemType::login:
      return ui::iconGlyph(ui::Icon::key) + QStringLiteral("  ") + vaultTypeLabel(type);
    case VaultItemType::card:
      return QStringLiteral("💳  ") + vaultTypeLabel(type);
    case VaultItemType::note:
      return QStringLiteral("🗒  ") + vaultTypeLabel(type);
  }
  return vaultTypeLabel(type);
}

}  // namespace

// Builds the parts shared by all types once and leaves the field rows to rebuildFields. That call
// comes late because it ends in refresh, which uses the title, site, hint and save widgets.
VaultItemEditor::VaultItemEditor(const std::optional<VaultItemMeta>& meta,
                                 const VaultFields* fields, QWidget* parent)
    : ui::AppBarPage(meta ? QStringLiteral("항목 수정") : QStringLiteral("새 항목"), parent),
      m_isNew(!meta),
      m_kind(meta ? meta->type : VaultItemType::login) {
  // Takes in every entry, even one with no row in this type. The texts are built from their
  // characters, giving m_texts buffers of its own; sharing the item's buffers would make wipeText
  // pass over them.
  if (fields) {
    for (const auto& [key, value] : fields->entries())
      m_texts[key] = QString(value.constData(), value.size());
  }
  // Relies on the base page having already created a child with this object name and a layout.
  auto* bar = findChild<QWidget*>(QStringLiteral("qelaAppBar"));
  m_save = ui::cardButton(QStringLiteral("저장"), true, bar);
  bar->layout()->addWidget(m_save);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  ui::styleScrollBars(scroll);
  auto* holder = new QWidget(scroll);
  auto* outer = new QHBoxLayout(holder);
  outer->setContentsMargins(16, 16, 16, 32);
  auto* body = new QWidget(holder);
  body->setMaximumWidth(kMaxBodyWidth);
  // The body takes nearly all the width until it reaches its maximum, then the side stretches
  // share the rest and centre it. In a holder 1000 wide, 968 remain inside the margins, the body
  // gets 560 and each side 204.
  outer->addStretch(1);
  outer->addWidget(body, 100);
  outer->addStretch(1);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  m_error = new ui::ErrorLine(QString(), body);
  m_error->setObjectName(QStringLiteral("vaultEditorError"));
  m_error->hide();
  column->addWidget(m_error);

  if (m_isNew) {
    QStringList labels;
    for (const VaultItemType type : kVaultItemTypes) labels << typeChoiceLabel(type);
    m_types = new ui::SegmentedChoice(
        labels, [this](int index) { chooseType(kVaultItemTypes[index]); }, body);
    // Segment i stands for kVaultItemTypes[i], since the labels were made in that order. The
    // callback above depends on the same match.
    for (int i = 0; i < static_cast<int>(std::size(kVaultItemTypes)); ++i) {
      m_typeButtons[kVaultItemTypes[i]] = m_types->segment(i);
      if (kVaultItemTypes[i] == m_kind) m_types->setCurrent(i);
    }
    column->addWidget(m_types);
  }

  auto* namePanelBody = new QWidget(body);
  auto* nameColumn = new QVBoxLayout(namePanelBody);
  nameColumn->setContentsMargins(0, 0, 0, 0);
  nameColumn->setSpacing(6);
  m_titleLabel = new QLabel(namePanelBody);
  m_title = ui::textField(QStringLiteral("이름"), namePanelBody);
  m_title->setText(meta ? meta->title : QString());
  m_siteLabel = new QLabel(QStringLiteral("사이트 주소 (선택)"), namePanelBody);
  m_site = ui::textField(QStringLiteral("사이트 주소"), namePanelBody);
  m_site->setText(meta ? meta->site : QString());
  m_site->setInputMethodHints(Qt::ImhUrlCharactersOnly);
  for (QWidget* w : {static_cast<QWidget*>(m_titleLabel), static_cast<QWidget*>(m_title),
                     static_cast<QWidget*>(m_siteLabel), static_cast<QWidget*>(m_site)}) {
    nameColumn->addWidget(w);
  }
  column->addWidget(new ui::Panel(namePanelBody, QMargins(16, 14, 16, 14), body));
  m_hint = new QLabel(body);
  m_hint->setWordWrap(true);
  m_hint->setStyleSheet(QStringLiteral("color: #6B6B73;"));
  column->addWidget(m_hint);

  m_fieldsPanel = new QWidget(body);
  m_fieldsColumn = new QVBoxLayout(m_fieldsPanel);
  m_fieldsColumn->setContentsMargins(0, 0, 0, 0);
  m_fieldsColumn->setSpacing(6);
  column->addWidget(new ui::Panel(m_fieldsPanel, QMargins(16, 14, 16, 14), body));
  column->addStretch(1);
  scroll->setWidget(holder);
  setBody(scroll);

  connect(m_title, &QLineEdit::textEdited, this, [this] { markDirty(); });
  connect(m_site, &QLineEdit::textEdited, this, [this] { markDirty(); });
  connect(m_save, &QPushButton::clicked, this, [this] { detach(saveItem(), "vault item save"); });
  rebuildFields();
  if (m_isNew) setFocusProxy(m_title);
}

// Goes through m_texts rather than the visible rows, because it can still hold texts typed under a
// type no longer chosen.
VaultItemEditor::~VaultItemEditor() {
  for (auto& [key, text] : m_texts) wipeText(text);
}

// Null for a stored item, which has no type buttons.
QPushButton* VaultItemEditor::typeButton(VaultItemType type) const {
  const auto it = m_typeButtons.find(type);
  return it == m_typeButtons.end() ? nullptr : it->second;
}

// Null when the current type has no field with this key. The pointer is good until the next
// rebuildFields.
QWidget* VaultItemEditor::fieldEditor(const QString& key) const {
  const auto it = m_editors.find(key);
  return it == m_editors.end() ? nullptr : it->second;
}

QPushButton* VaultItemEditor::revealButton(const QString& key) const {
  const auto it = m_reveals.find(key);
  return it == m_reveals.end() ? nullptr : it->second;
}

QString VaultItemEditor::fieldText(const QString& key) const {
  const auto it = m_texts.find(key);
  return it == m_texts.end() ? QString() : it->second;
}

QString VaultItemEditor::hintText() const { return m_hint->text(); }

QString VaultItemEditor::errorText() const {
  // isHidden tells whether the line itself was hidden, so this also works while the page is not on
  // screen; isVisible would depend on its parents.
  return m_error->isHidden() ? QString() : m_error->text();
}

QString VaultItemEditor::strengthText() const {
  return m_strength && !m_strength->isHidden() ? m_strength->text() : QString();
}

void VaultItemEditor::chooseType(VaultItemType type) {
  // A stored item has no m_types, so this check also guards the use of it below.
  if (!m_isNew || type == m_kind) return;
  m_kind = type;
  for (int i = 0; i < static_cast<int>(std::size(kVaultItemTypes)); ++i) {
    if (kVaultItemTypes[i] == type) m_types->setCurrent(i);
  }
  rebuildFields();  // choosing a type is not a change of the item's texts
}

void VaultItemEditor::markDirty() {
  m_dirty = true;
  refresh();
}

// The text must not refer to the slot for the same key, because the slot is emptied before the
// text is stored.
void VaultItemEditor::setFieldText(const QString& key, const QString& text) {
  QString& slot = m_texts[key];
  wipeText(slot);
  slot = text;
  markDirty();
}

// Replaces the rows with those of m_kind, filled from m_texts. m_revealed is kept too, so a secret
// that was shown is shown again when its type is chosen again.
void VaultItemEditor::rebuildFields() {
  // The lookups are emptied first, so nothing can reach the old widgets, which live on until
  // deleteLater takes effect.
  m_editors.clear();
  m_reveals.clear();
  m_generator = nullptr;
  m_strength = nullptr;
  while (QLayoutItem* item = m_fieldsColumn->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    // takeAt hands over the layout item, and deleting that does not delete its widget, hence the
    // two separate steps.
    delete item;
  }
  for (const VaultFieldSpec& spec : vaultFieldSpecs(m_kind)) {
    auto* label = new QLabel(spec.label + QStringLiteral(" (선택)"), m_fieldsPanel);
    m_fieldsColumn->addWidget(label);
    const QString key = spec.key;
    // Chosen by key and not by the secret mark, so the memo gets a multi-line area without a
    // reveal button.
    if (key == QStringLiteral("memo")) {
      auto* edit = new QPlainTextEdit(m_fieldsPanel);
      edit->setAccessibleName(spec.label);
      ui::styleTextArea(edit);
      edit->setPlainText(fieldText(key));
      // Room for four lines and 16 pixels more: a line spacing of 18 gives 88.
      edit->setFixedHeight(edit->fontMetrics().lineSpacing() * 4 + 16);
      // textChanged also fires for setPlainText, so connecting before the text is filled in would
      // mark an untouched item as changed.
      connect(edit, &QPlainTextEdit::textChanged, this,
              [this, edit, key] { setFieldText(key, edit->toPlainText()); });
      m_editors[key] = edit;
      m_fieldsColumn->addWidget(edit);
      continue;
    }
    auto* row = new QWidget(m_fieldsPanel);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    QLineEdit* edit =
        ui::textField(spec.label, row, spec.secret ? ui::FieldEcho::secret : ui::FieldEcho::plain);
    edit->setText(fieldText(key));
    // textEdited fires for typing but not for setText, so filling the row does not count as a
    // change.
    connect(edit, &QLineEdit::textEdited, this,
            [this, key](const QString& text) { setFieldText(key, text); });
    line->addWidget(edit, 1);
    m_editors[key] = edit;
    if (spec.secret) {
      edit->setEchoMode(m_revealed.contains(key) ? QLineEdit::Normal : QLineEdit::Password);
      QPushButton* reveal = ui::cardButton(QString(), false, row);
      connect(reveal, &QPushButton::clicked, this, [this, key] {
        if (m_revealed.contains(key)) {
          m_revealed.remove(key);
        } else {
          m_revealed.insert(key);
        }
        refresh();
      });
      m_reveals[key] = reveal;
      line->addWidget(reveal);
    }
    // Both tests matter, because m_generator stays set for the later rows of the loop. The
    // strength line below repeats the key test for the same reason and so follows the password row
    // alone.
    if (m_kind == VaultItemType::login && key == QStringLiteral("password")) {
      m_generator = ui::cardButton(QStringLiteral("✨"), false, row);
      m_generator->setToolTip(QStringLiteral("비밀번호 만들기"));
      connect(m_generator, &QPushButton::clicked, this,
              [this] { detach(generate(), "vault password generator"); });
      line->addWidget(m_generator);
    }
    m_fieldsColumn->addWidget(row);
    if (m_generator && key == QStringLiteral("password")) {
      m_strength = new QLabel(m_fieldsPanel);
      m_strength->setStyleSheet(QStringLiteral("color: #6B6B73; font-size: 12px;"));
      m_fieldsColumn->addWidget(m_strength);
    }
  }
  refresh();
}

// Recomputes what depends on the type, the texts, m_revealed and m_saving. It changes none of
// them, so it can be called again at any time and must be called after one of them changes.
void VaultItemEditor::refresh() {
  const bool login = m_kind == VaultItemType::login;
  m_titleLabel->setText(login ? QStringLiteral("이름 (사이트 주소로 대신할 수 있음)")
                              : QStringLiteral("이름 (필수)"));
  m_siteLabel->setVisible(login);
  // Hiding the site field keeps its text, which returns if login is chosen again; result() leaves
  // it out for the other types.
  m_site->setVisible(login);
  const QString effective = effectiveTitle(m_title->text(), m_kind, m_site->text());
  // Disabled during a save as well, so refresh has to run both when m_saving is set and when it is
  // cleared.
  m_save->setEnabled(!effective.isEmpty() && !m_saving);
  if (effective.isEmpty()) {
    m_hint->setText(login ? QStringLiteral("이름이나 사이트 주소를 입력하면 저장할 수 있습니다.")
                          : QStringLiteral("이름을 입력하면 저장할 수 있습니다."));
    m_hint->show();
  } else if (login && m_title->text().trimmed().isEmpty()) {
    m_hint->setText(QStringLiteral("비워 두면 ") + effective);
    m_hint->show();
  } else {
    m_hint->clear();
    m_hint->hide();
  }
  for (const auto& [key, reveal] : m_reveals) {
    const bool shown = m_revealed.contains(key);
    reveal->setText(shown ? QStringLiteral("가리기") : QStringLiteral("보기"));
    reveal->setToolTip(shown ? QStringLiteral("가리기") : QStringLiteral("보기"));
    if (auto* edit = qobject_cast<QLineEdit*>(fieldEditor(key))) {
      edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    }
  }
  if (m_strength) {
    const QString password = fieldText(QStringLiteral("password"));
    m_strength->setVisible(!password.isEmpty());
    m_strength->setText(QStringLiteral("강도: ") +
                        passwordStrengthLabel(passwordStrength(password)));
  }
}

// Does nothing until the page is under a navigator, hence the call after the push.
void VaultItemEditor::installBackGuard() {
  if (ui::Navigator* nav = ui::Navigator::of(this)) {
    nav->setBackGuard(this, [this]() {
      if (!m_dirty || m_leaving) return true;
      // The guard has to answer at once, so it refuses to leave and lets the question run on its
      // own. If the user agrees, askBeforeLeaving closes the page itself.
      detach(askBeforeLeaving(), "vault editor leave question");
      return false;
    });
  }
}

// The same title rule enables the save button in refresh, so a record exists exactly when there is
// an effective title.
std::optional<VaultRecord> VaultItemEditor::result() const {
  const QString title = effectiveTitle(m_title->text(), m_kind, m_site->text());
  if (title.isEmpty()) return std::nullopt;
  VaultRecord record;
  record.meta = {m_kind, title,
                 m_kind == VaultItemType::login ? m_site->text().trimmed() : QString()};
  for (const VaultFieldSpec& spec : vaultFieldSpecs(m_kind)) {
    const QString text = fieldText(spec.key);
    // Copies the characters, so the record holds a buffer apart from m_texts and clearing one
    // leaves the other intact.
    if (!text.isEmpty()) record.fields.set(spec.key, QString(text.constData(), text.size()));
  }
  return record;
}

ui::ScreenTask<> VaultItemEditor::generate() {
  const std::optional<QString> password = co_await showPasswordGenerator(this);
  if (!password) co_return;
  const QString key = QStringLiteral("password");
  // Marked as revealed before setFieldText, whose refresh then shows the chosen password in clear.
  m_revealed.insert(key);
  if (auto* edit = qobject_cast<QLineEdit*>(fieldEditor(key))) edit->setText(*password);
  // Needed besides setText, which does not fire textEdited: without it the row would show the new
  // password while m_texts, and so the saved record, kept the old one.
  setFieldText(key, *password);
}

ui::ScreenTask<> VaultItemEditor::saveItem() {
  // m_saving stops a second save from starting while the first one is still waited for.
  if (m_saving || !m_saveAction) co_return;
  std::optional<VaultRecord> record = result();
  if (!record) co_return;
  m_saving = true;
  refresh();
  // Held here: the action belongs to the vault page, whose work goes on should the editor go.
  const VaultEditorSave save = m_saveAction;
  QCoro::Task<VaultSaveOutcome> saving = save(std::move(*record));
  // The default is not stored and without message. After ObjectGone it stays that way, so the code
  // below makes the editor usable again with no error shown.
  VaultSaveOutcome outcome;
  try {
    outcome = co_await std::move(saving);
  } catch (const ObjectGone&) {
    // The vault page went while it saved: nothing more comes of this save.
  }
  m_saving = false;
  if (outcome.stored) {
    // m_dirty may still be true, so this is what makes the back guard let the page go without
    // asking. The true passed to pop becomes the result of runVaultItemEditor.
    m_leaving = true;
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->pop(this, true);
    co_return;
  }
  // Nothing typed is lost: the editor stays with its texts, still counted as unsaved.
  m_dirty = true;
  m_error->setText(outcome.message.value_or(QString()));
  // A failure without a message also hides the one left by an earlier attempt.
  m_error->setVisible(outcome.message.has_value());
  refresh();
}

ui::ScreenTask<> VaultItemEditor::askBeforeLeaving() {
  ui::Navigator* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  auto* card = new ui::DialogCard(QStringLiteral("저장하지 않고 닫을까요?"),
                                  QStringLiteral("입력한 내용은 저장되지 않습니다."));
  card->addTextButton(QStringLiteral("계속 쓰기"), false);
  card->addFilledButton(QStringLiteral("버리기"), true);
  const QVariant answer = co_await nav->showDialog(card);
  // Closing the question without an answer counts as staying, like the false of the first button.
  if (!answer.isValid() || !answer.toBool()) co_return;
  m_leaving = true;
  // Looked up again, because the page may have left its navigator while the question was open.
  // Popping without a value makes runVaultItemEditor return false.
  if (ui::Navigator* still = ui::Navigator::of(this)) still->pop(this);
}

QCoro::Task<bool> runVaultItemEditor(QWidget* over, std::optional<VaultItemMeta> meta,
                                     const VaultFields* fields, VaultEditorSave save) {
  ui::Navigator* nav = ui::Navigator::of(over);
  if (!nav) co_return false;
  // The constructor copies what it needs from the fields before the first wait, so they need not
  // outlive the editor.
  auto* editor = new VaultItemEditor(meta, fields);
  editor->setSaveAction(std::move(save));
  // The task is kept and awaited last, since waiting at once would return only after the page had
  // closed, too late to install the guard.
  QCoro::Task<QVariant> pushed = nav->pushForResult(editor);
  editor->installBackGuard();
  const QVariant closed = co_await std::move(pushed);
  co_return closed.isValid() && closed.toBool();
}

}  // namespace qela::app
