#pragma once
// VaultItemEditor: the page that writes a new item ("새 항목", with the type choice) or changes
// one ("항목 수정", its type kept). Field texts are kept per key while it is open, so a text
// typed for a key two types share survives a change of type; saving takes only the fields of
// the chosen type that are not empty, untrimmed, and the effective title. Leaving with changes
// asks first. Every text it held is wiped when it closes.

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

namespace qela::app {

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

  void chooseType(VaultItemType type);
  // The record saving would store now: none while the effective title is empty.
  std::optional<VaultRecord> result() const;
  // Asks before leaving with changes; called once the page is pushed.
  void installBackGuard();
  // Called with the result when "저장" closes the page.
  void setOnSave(std::function<void(VaultRecord)> onSave) { m_onSave = std::move(onSave); }

 private:
  void rebuildFields();
  void refresh();
  void markDirty();
  void setFieldText(const QString& key, const QString& text);
  ui::ScreenTask<> generate();
  ui::ScreenTask<> askBeforeLeaving();

  bool m_isNew;
  VaultItemType m_kind;
  std::map<QString, QString> m_texts;
  QSet<QString> m_revealed;
  bool m_dirty = false;
  bool m_leaving = false;
  std::function<void(VaultRecord)> m_onSave;

  QPushButton* m_save;
  std::map<VaultItemType, QPushButton*> m_typeButtons;
  QLineEdit* m_title;
  QLineEdit* m_site;
  QLabel* m_titleLabel;
  QLabel* m_siteLabel;
  QLabel* m_hint;
  QWidget* m_fieldsPanel;
  QVBoxLayout* m_fieldsColumn;
  std::map<QString, QWidget*> m_editors;
  std::map<QString, QPushButton*> m_reveals;
  QPushButton* m_generator = nullptr;
  QLabel* m_strength = nullptr;
};

// Pushes the editor as a full page and waits for it: the name part and contents to store, or
// none when it was left without saving.
QCoro::Task<std::optional<VaultRecord>> runVaultItemEditor(QWidget* over,
                                                           std::optional<VaultItemMeta> meta,
                                                           const VaultFields* fields);

}  // namespace qela::app
