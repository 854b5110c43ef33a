#pragma once
// PasswordVaultPage: the body of the main shell's tab "비밀번호". It lists the account's items by
// name (the names open with the protection key alone), filters them by kind and search text,
// shows an item's contents after a phone approval (a detail pane from 820 units wide, a page of
// its own below), keeps them open for 5 minutes on the tick clock with a way to lock them at
// once, and creates, changes and deletes items, with an undo of a delete for 8 seconds.
//
// Nothing opened outlives the release: every reveal and copy asks the key cache, and while
// contents are open the first window activation or input after the release (a resume from
// suspend fires no timer) locks the page. A failed save, undo or import keeps its message on
// the error line through the reload that follows it; the editor stays open with what was typed,
// and the undo keeps its item and notice until the item is stored again. The contents the undo
// holds are wiped then, when its notice is dismissed or closes unused, at relock and at a
// session change. Every copy from an item goes through the page's clipboard guard, which takes
// it off the clipboard again 60 seconds later.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "qela/app/clipboard/clipboard_guard.h"
#include "qela/app/items/vault_item.h"
#include "qela/app/itemview/vault_item_editor.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/shell/app_lock_suppression.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/page_timer.h"
#include "qela/app/ui/screen_task.h"
#include "qela/app/vaultservice/vault_key_cache.h"
#include "qela/app/vaultservice/vault_operations.h"

class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace qela::app::ui {
class SearchField;
class UrlLauncher;
}  // namespace qela::app::ui

namespace qela::app {

class VaultItemPage;
class VaultItemRow;
struct VaultTransferContext;

inline constexpr int kVaultWideLayout = 820;
inline constexpr std::chrono::milliseconds kVaultUndoTime = std::chrono::seconds(8);

// What the page is handed by whoever builds it; all of it outlives the page.
struct VaultPageServices {
  VaultEnvironment& env;
  PassphraseKdf& kdf;
  ui::FilePicker& picker;
  ui::UrlLauncher& launcher;
  // The relock and the undo notice's end; each only wakes a check of the tick clock.
  ui::TimerSource& timers;
  const platform::Clock& ticks;
  // Where the page's clipboard guard leaves its pending wipes.
  ClipboardWipes& clipboardWipes;
  AppLockSuppression* appLockSuppression = nullptr;
};

class PasswordVaultPage final : public QWidget {
 public:
  explicit PasswordVaultPage(VaultPageServices services, QWidget* parent = nullptr);
  ~PasswordVaultPage() override;

  // --- Operations ------------------------------------------------------------------------------
  // A load that follows a failed operation is given that failure's message, which it shows in
  // place of clearing the error line (also when the load itself fails).
  ui::ScreenTask<> loadVaultItems(bool promptForKey = false,
                                  std::optional<QString> failure = std::nullopt);
  ui::ScreenTask<> openVaultItem(QString itemId);
  // A new item when no id is given.
  ui::ScreenTask<> editVaultItem(std::optional<QString> itemId);
  ui::ScreenTask<> deleteVaultItem(QString itemId, VaultFields fields);
  ui::ScreenTask<> restoreDeletedItem();
  void relockVault();
  void setKindFilter(std::optional<VaultItemType> kind);

  // --- What it shows ---------------------------------------------------------------------------
  const std::vector<VaultItem>& listedItems() const { return m_items; }
  int hiddenCount() const { return m_hiddenCount; }
  bool isLoading() const { return m_loading; }
  const std::optional<QString>& vaultError() const { return m_error; }
  const std::optional<QString>& selectedId() const { return m_selectedId; }
  bool hasSelectedFields() const { return m_selectedFields.has_value(); }
  bool wideLayout() const { return m_wide; }
  const std::map<QString, QString>& subtitles() const { return *m_subtitles; }
  VaultItemKeyCache& keyCache() { return m_cache; }
  ui::SearchField* searchField() const { return m_search; }
  QPushButton* newItemButton() const { return m_newItem; }
  QMenu* transferMenu() const { return m_transferMenu; }
  // The rows made so far, in the order shown: a long list makes them as they come into view.
  QList<VaultItemRow*> rows() const;
  QList<QPushButton*> kindChips() const;
  // The detail pane's view of the selected item, none while it shows something else.
  VaultItemView* detailView() const { return m_detailView; }
  QWidget* detailPane() const { return m_detail; }
  QPushButton* lockNowButton() const;
  // The open item page of the narrow layout.
  VaultItemPage* itemPage() const;
  // The undo notice's text, empty while none is shown, and its action.
  QString undoNoticeText() const;
  QPushButton* undoButton() const { return m_undoAction; }
  bool holdsUndoContents() const { return m_undo.has_value(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // While contents are open: the first activation or input past the release locks the page.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Shared with the rows a long list makes later, rather than copied at every rebuild.
  using Subtitles = std::shared_ptr<const std::map<QString, QString>>;

  struct Deleted {
    VaultItemMeta meta;
    VaultFields fields;
    // The new id the undo stores it under, the same for every try.
    QString restoreId;
  };

  void render();
  void renderList();
  void renderDetail();
  void fillListBody(QWidget* holder);
  const VaultItem* findItem(const QString& id) const;
  bool computeWide() const;
  std::optional<VaultFields> openCachedItemSecret(const VaultItem& item) const;
  // The subtitles of `items` while the vault is unlocked; none while it is locked or when the
  // release ended before they opened.
  ui::ScreenTask<std::optional<Subtitles>> openSubtitles(const std::vector<VaultItem>& items);
  ui::ScreenTask<> computeVaultSubtitles();
  // The relock counts down from the release; a new release (`released`) also refreshes the
  // subtitles, which the task waits for.
  ui::ScreenTask<> afterUnlock(bool released);
  void onRelockTick();
  // True while the key cache still hands out keys; else the page locks at once.
  bool contentsStillOpen();
  VaultContentsCheck contentsCheck();
  // The editor's save of the item under `itemId` (a new one while the list holds none).
  VaultEditorSave editorSave(QString itemId);
  static QCoro::Task<VaultSaveOutcome> saveFromEditor(QPointer<PasswordVaultPage> page,
                                                      QString itemId, VaultRecord record);
  ui::ScreenTask<VaultSaveOutcome> storeEditedItem(QString itemId, VaultRecord record);
  void showUndoNotice(Deleted deleted);
  void closeUndoNotice();
  void onSessionChanged();
  void onProtectionKeyChanged();
  void clearSelection();
  VaultTransferContext transferContext();
  // The copy action handed to the item views; it copies nothing once the page is gone.
  VaultCopyAction copyAction();
  static QCoro::Task<> copyWithGuard(QPointer<PasswordVaultPage> page, QString text);
  static QCoro::Task<> reloadIfShown(QPointer<PasswordVaultPage> page,
                                     std::optional<QString> failure);
  ui::ScreenTask<> importCsv();
  ui::ScreenTask<> exportBackup();
  ui::ScreenTask<> importBackup();

  VaultPageServices m_services;
  VaultEnvironment& m_env;
  VaultItemKeyCache m_cache;
  ClipboardGuard m_clipboardGuard;
  std::unique_ptr<ui::RepeatingTimer> m_relockTimer;
  std::unique_ptr<ui::RepeatingTimer> m_undoTimer;

  std::vector<VaultItem> m_items;
  // Counts the lists put into m_items, and the releases ended by relocking: subtitles opened
  // for an earlier list or release are dropped.
  std::uint64_t m_listGeneration = 0;
  std::uint64_t m_releaseGeneration = 0;
  int m_hiddenCount = 0;
  bool m_loading = true;
  std::optional<QString> m_error;
  std::optional<VaultItemType> m_kindFilter;
  std::optional<QString> m_selectedId;
  std::optional<VaultFields> m_selectedFields;
  std::uint64_t m_selectionGeneration = 0;
  bool m_wide = false;
  QPointer<QWidget> m_itemRoute;  // a VaultItemPage
  Subtitles m_subtitles = std::make_shared<const std::map<QString, QString>>();
  std::optional<Deleted> m_undo;
  // Counts the undo notices shown, so a restore closes only the notice it was started from.
  std::uint64_t m_undoGeneration = 0;
  bool m_restoring = false;
  QString m_detailShownFor;

  QPushButton* m_newItem;
  QToolButton* m_transfer;
  QMenu* m_transferMenu;
  QVBoxLayout* m_noticeHolder;
  QVBoxLayout* m_bannerHolder;
  QWidget* m_listColumn;
  ui::SearchField* m_search;
  QWidget* m_chips;
  QHBoxLayout* m_chipsRow;
  QScrollArea* m_listScroll;
  QWidget* m_detail;
  QVBoxLayout* m_detailColumn;
  VaultItemView* m_detailView = nullptr;
  QWidget* m_undoBar;
  QLabel* m_undoText;
  QPushButton* m_undoAction;
};

}  // namespace qela::app
