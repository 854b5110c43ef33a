#pragma once
// VaultItemEditor: the page that writes a new item ("새 항목", with the type choice) or changes
// one ("항목 수정", its type kept). Field texts are kept per key while it is open, so a text
// typed for a key two types share survives a change of type; saving takes only the fields of
// the chosen type that are not empty, untrimmed, and the effective title, and hands them to the
// save action. The editor closes once they are stored; a save that did not store them leaves it
// open with everything typed and the failure's message, to try again. Leaving with changes asks
// first. Every text it held is wiped when it closes.

#include <QCoro/QCoroTask>
#include <QSet>
#include <functional>
#include <map>
#include <optional>

#include "qela/app/backup/vault_backup.h"
#include "qela/app/items/vault_item.h"
#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/screen_task.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace qela::app::ui {
class ErrorLine;
class SegmentedChoice;
}  // namespace qela::app::ui

namespace qela::app {

// What a save of the editor came to: stored (the editor closes) or not, with the message to
// show when there is one.
struct VaultSaveOutcome {
  bool stored = false;
  std::optional<QString> message;
};
// Stores what the editor hands it; completes once the save has ended either way.
using VaultEditorSave = std::function<QCoro::Task<VaultSaveOutcome>(VaultRecord)>;

class VaultItemEditor final : public ui::AppBarPage {
 public:
  // `meta` and `fields` are none for a new item; the fields are only read.
  VaultItemEditor(const std::optional<VaultItemMeta>& meta, const VaultFields* fields,
                  QWidget* parent = nullptr);
  ~VaultItemEditor() override;

  VaultItemType kind() const { return m_kind; }
  bool isDirty() const { return m_dirty; }
  QPushButton* saveButton() const { return m_save; }
  QLineEdit* titleField() const { return m_title; }
  QLineEdit* siteField() const { return m_site; }
  QPushButton* typeButton(VaultItemType type) const;
  // The editor of a field of the current type (a QLineEdit, or a QPlainTextEdit for memo).
  QWidget* fieldEditor(const QString& key) const;
  QPushButton* revealButton(const QString& key) const;
  QPushButton* generatorButton() const { return m_generator; }
  QString hintText() const;
  QString strengthText() const;
  QString fieldText(const QString& key) const;
  // The message of the last save that did not store, empty when there is none.
  QString errorText() const;
  bool isSaving() const { return m_saving; }

  void chooseType(VaultItemType type);
  // The record saving would store now: none while the effective title is empty.
  std::optional<VaultRecord> result() const;
  // Asks before leaving with changes; called once the page is pushed.
  void installBackGuard();
  // What "저장" runs; without one the button does nothing.
  void setSaveAction(VaultEditorSave save) { m_saveAction = std::move(save); }

 private:
  void rebuildFields();
  void refresh();
  void markDirty();
  void setFieldText(const QString& key, const QString& text);
  ui::ScreenTask<> generate();
  ui::ScreenTask<> askBeforeLeaving();
  ui::ScreenTask<> saveItem();

  bool m_isNew;
  VaultItemType m_kind;
  std::map<QString, QString> m_texts;
  QSet<QString> m_revealed;
  bool m_dirty = false;
  bool m_leaving = false;
  bool m_saving = false;
  VaultEditorSave m_saveAction;

  QPushButton* m_save;
  ui::SegmentedChoice* m_types = nullptr;  // none for a stored item, which keeps its type
  std::map<VaultItemType, QPushButton*> m_typeButtons;
  QLineEdit* m_title;
  QLineEdit* m_site;
  QLabel* m_titleLabel;
  QLabel* m_siteLabel;
  QLabel* m_hint;
  ui::ErrorLine* m_error;
  QWidget* m_fieldsPanel;
  QVBoxLayout* m_fieldsColumn;
  std::map<QString, QWidget*> m_editors;
  std::map<QString, QPushButton*> m_reveals;
  QPushButton* m_generator = nullptr;
  QLabel* m_strength = nullptr;
};

// Pushes the editor as a full page whose "저장" runs `save`, and waits until it closes: true
// when it closed because its contents were stored, false when it was left.
QCoro::Task<bool> runVaultItemEditor(QWidget* over, std::optional<VaultItemMeta> meta,
                                     const VaultFields* fields, VaultEditorSave save);

}  // namespace qela::app
