/*
 * Runs the vault screen: it loads sealed items, shows them as a filtered list beside or under a
 * detail view, and drives opening, editing, deletion with undo, and transfer. Loaded rows live in
 * m_items; opened contents depend on a timed release held by m_cache, and relockVault() takes them
 * down when it ends. State changes go into members first, then render() rebuilds the widgets from
 * them. The work runs in coroutines that can be overtaken while suspended, so after an await they
 * compare ticks or generation counters, or look the item up again by id, before touching shared
 * state.
 */
#include "qela/app/vaultpage/password_vault_page.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <stdexcept>

#include "qela/app/backup/vault_transfer.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/itemview/vault_item_editor.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/vaultpage/vault_item_row.h"
#include "qela/app/vaultpage/vault_list.h"
#include "qela/app/vaultpage/vault_subtitles.h"
#include "qela/app/vaultservice/vault_api.h"
#include "vault_page_log.h"

// The threshold is warning, so debug and info lines of this category stay off unless logging rules
// turn them on.
Q_LOGGING_CATEGORY(lcVaultPage, "qela.app.vault.page", QtWarningMsg)

namespace qela::app {
namespace {

// Serves as both minimum and maximum width of the list column in the wide layout, which pins it
// and leaves the rest of the row to the detail pane.
constexpr int kListColumnWidth = 360;
constexpr int kPaneGap = 20;

const char* const kOtherPassphrase = "다른 보호 암호로 저장된 항목이라 열 수 없습니다.";

// Empties a layout without deleting its widgets on the spot. A click handler may be what led here:
// "vaultLockNow" relocks the vault, which renders again and clears the layout its own card sits
// in, so the button must outlive its signal.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // A widget taken out of its layout is still a child of its parent and would be painted at
      // its old place until the deferred deletion runs.
      w->hide();
      w->deleteLater();
    }
    // takeAt() hands the layout item over to the caller; deleting it leaves the widget alone, and
    // stretches have no widget to care for.
    delete item;
  }
}

QPushButton* textButton(const QString& label, QWidget* parent) {
  auto* b = new QPushButton(label, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// Scroll areas show the page's own background, not the style's window grey.
QScrollArea* plainScroll(QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  return scroll;
}

// QScrollArea::setWidget turns the content's background filling on.
void setPlainContent(QScrollArea* scroll, QWidget* content) {
  scroll->setWidget(content);
  content->setAutoFillBackground(false);
}

// A widget joining a shown layout appears only at the loop's next pass: the detail pane's
// content is shown at once, so the pane is never there without its actions.
void addShown(QVBoxLayout* column, QWidget* content, int stretch = 0) {
  column->addWidget(content, stretch);
  content->show();
}

// A row of buttons under an empty state's message.
QWidget* buttonRow(const QList<QPushButton*>& buttons) {
  auto* holder = new QWidget;
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  // With the stretch after the buttons this centres them.
  row->addStretch(1);
  for (QPushButton* b : buttons) {
    b->setParent(holder);
    row->addWidget(b);
  }
  row->addStretch(1);
  return holder;
}

}  // namespace

PasswordVaultPage::PasswordVaultPage(VaultPageServices services, QWidget* parent)
    : QWidget(parent),
      m_services(services),
      m_env(services.env),
      m_cache(services.ticks),
      m_clipboardGuard(services.clipboardWipes),
      m_relockTimer(services.timers.makeTimer()),
      m_undoTimer(services.timers.makeTimer()) {
  // The widgets made here stay for the life of the page; what depends on state is filled in by
  // render(), so the holders below start out empty. The signals are connected before the first
  // load starts, so a session or key change during that load is noticed.
  setObjectName(QStringLiteral("passwordVaultPage"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 20, 24, 16);
  root->setSpacing(12);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("비밀번호 보관함"), this);
  title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold;"));
  header->addWidget(title, 1);
  m_newItem = ui::cardButton(QStringLiteral("＋ 새 항목"), false, this);
  m_newItem->setObjectName(QStringLiteral("vaultNewItem"));
  connect(m_newItem, &QPushButton::clicked, this,
          [this] { detach(editVaultItem(std::nullopt), "vault new item"); });
  header->addWidget(m_newItem);
  m_transfer = new QToolButton(this);
  m_transfer->setText(QStringLiteral("⋮"));
  m_transfer->setToolTip(QStringLiteral("가져오기·백업"));
  m_transfer->setAutoRaise(true);
  m_transfer->setPopupMode(QToolButton::InstantPopup);
  ui::styleAsTextButton(m_transfer);
  m_transferMenu = new QMenu(m_transfer);
  QAction* csv = m_transferMenu->addAction(QStringLiteral("다른 앱에서 가져오기 (CSV)"));
  // The data string names the action independently of its translated label.
  csv->setData(QStringLiteral("csv"));
  connect(csv, &QAction::triggered, this, [this] { detach(importCsv(), "vault csv import"); });
  QAction* exporting = m_transferMenu->addAction(QStringLiteral("백업 파일 내보내기"));
  exporting->setData(QStringLiteral("export"));
  connect(exporting, &QAction::triggered, this,
          [this] { detach(exportBackup(), "vault backup export"); });
  QAction* importing = m_transferMenu->addAction(QStringLiteral("백업 파일 가져오기"));
  importing->setData(QStringLiteral("import"));
  connect(importing, &QAction::triggered, this,
          [this] { detach(importBackup(), "vault backup import"); });
  m_transfer->setMenu(m_transferMenu);
  header->addWidget(m_transfer);
  root->addLayout(header);

  // The notice and banner layouts stay in the column as fixed slots, so render() can replace their
  // contents without disturbing the order of the page.
  m_noticeHolder = new QVBoxLayout;
  m_noticeHolder->setContentsMargins(0, 0, 0, 0);
  root->addLayout(m_noticeHolder);
  m_bannerHolder = new QVBoxLayout;
  m_bannerHolder->setContentsMargins(0, 0, 0, 0);
  root->addLayout(m_bannerHolder);

  auto* body = new QHBoxLayout;
  body->setSpacing(kPaneGap);
  m_listColumn = new QWidget(this);
  auto* listColumn = new QVBoxLayout(m_listColumn);
  listColumn->setContentsMargins(0, 0, 0, 0);
  listColumn->setSpacing(10);
  // A search key press rebuilds the list alone: the detail pane and the banner are left as they
  // are.
  m_search = new ui::SearchField(
      QStringLiteral("이름이나 사이트로 찾기"), [this](const QString&) { renderList(); },
      m_listColumn);
  listColumn->addWidget(m_search);
  m_chips = new QWidget(m_listColumn);
  m_chipsRow = new QHBoxLayout(m_chips);
  m_chipsRow->setContentsMargins(0, 0, 0, 0);
  m_chipsRow->setSpacing(6);
  auto* chipScroll = plainScroll(m_listColumn);
  chipScroll->setObjectName(QStringLiteral("vaultChipScroll"));
  setPlainContent(chipScroll, m_chips);
  chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipScroll->setFixedHeight(40);
  listColumn->addWidget(chipScroll);
  m_listScroll = plainScroll(m_listColumn);
  listColumn->addWidget(m_listScroll, 1);
  // Both columns get the same stretch; in the wide layout render() caps this one's width, and the
  // detail pane takes what remains.
  body->addWidget(m_listColumn, 1);
  m_detail = new QWidget(this);
  m_detail->setObjectName(QStringLiteral("vaultDetailPane"));
  m_detailColumn = new QVBoxLayout(m_detail);
  m_detailColumn->setContentsMargins(0, 0, 0, 0);
  body->addWidget(m_detail, 1);
  root->addLayout(body, 1);

  m_undoBar = new QFrame(this);
  m_undoBar->setObjectName(QStringLiteral("vaultUndoNotice"));
  m_undoBar->setStyleSheet(QStringLiteral(
      "QFrame#vaultUndoNotice { background: #2B2B30; border-radius: 10px; }"
      " QLabel { color: white; } QPushButton { color: #FFB46B; font-weight: 600; }"));
  auto* undoRow = new QHBoxLayout(m_undoBar);
  undoRow->setContentsMargins(16, 8, 8, 8);
  m_undoText = new QLabel(m_undoBar);
  // The text contains an item's title, which must appear as typed even when it looks like markup.
  m_undoText->setTextFormat(Qt::PlainText);
  undoRow->addWidget(m_undoText, 1);
  m_undoAction = textButton(QStringLiteral("되돌리기"), m_undoBar);
  connect(m_undoAction, &QPushButton::clicked, this,
          [this] { detach(restoreDeletedItem(), "vault undo delete"); });
  undoRow->addWidget(m_undoAction);
  auto* dismiss = textButton(ui::iconGlyph(ui::Icon::close), m_undoBar);
  dismiss->setToolTip(QStringLiteral("닫기"));
  connect(dismiss, &QPushButton::clicked, this, [this] { closeUndoNotice(); });
  undoRow->addWidget(dismiss);
  m_undoBar->hide();
  root->addWidget(m_undoBar);

  connect(&m_env.api, &ApiClient::sessionTickChanged, this, [this] { onSessionChanged(); });
  connect(&m_env.protection, &ProtectionKeyHolder::tickChanged, this,
          [this] { onProtectionKeyChanged(); });
  // The first paint must not wait for the network, so the page is drawn before the load is
  // started.
  render();
  detach(loadVaultItems(), "vault load");
}

PasswordVaultPage::~PasswordVaultPage() {
  // Has no effect when no release ever installed the filter. The rest of the destructor ends the
  // release by hand instead of through relockVault(), which would render a page that is going
  // away.
  QCoreApplication::instance()->removeEventFilter(this);
  m_relockTimer->stop();
  m_undoTimer->stop();
  m_cache.lockVaultCache();
  m_undo.reset();
  m_selectedFields.reset();
  if (m_itemRoute) {
    // Taken down after the current frame, when its navigator is no longer busy with us.
    QPointer<QWidget> route = m_itemRoute;
    // The route is the context object as well as a guarded pointer: the queued call is dropped if
    // the route is destroyed first, and nothing here refers to the page, which is gone by then.
    QMetaObject::invokeMethod(
        route.data(),
        [route] {
          if (route) {
            if (ui::Navigator* nav = ui::Navigator::of(route)) nav->pop(route);
          }
        },
        Qt::QueuedConnection);
  }
}

// --- Loading -----------------------------------------------------------------------------------

ui::ScreenTask<> PasswordVaultPage::loadVaultItems(bool promptForKey,
                                                   std::optional<QString> failure) {
  // Fetches the sealed list, obtains the protection key, opens the names on a worker, then the
  // subtitles, and puts the result in place in one step. Until that step the old rows stay in
  // m_items, so a reload does not blank the list. `promptForKey` allows asking the user; `failure`
  // is a message from an earlier step to keep on the banner.
  ApiClient& api = m_env.api;
  ProtectionKeyHolder& holder = m_env.protection;
  // Without a session there is nothing to fetch; the loading flag still has to be dropped, or the
  // new-item button would stay disabled.
  if (!api.accessToken()) {
    m_loading = false;
    render();
    co_return;
  }
  // The holder can be destroyed while the load is suspended, so it is checked before its tick is
  // read.
  const QPointer<ProtectionKeyHolder> holderAlive(&holder);
  const int keyTick = holder.tick();
  const int sessionTick = api.sessionTick();
  // A list of an earlier session or key is not shown: the change started a load of its own.
  const auto current = [&] {
    return holderAlive && holder.tick() == keyTick && api.sessionTick() == sessionTick;
  };
  m_loading = true;
  // A load without a passed failure also clears the banner an earlier one left.
  m_error = failure;
  render();
  std::exception_ptr loadFailure;
  try {
    QCoro::Task<Json> fetching = fetchVaultItems(api);
    Json received = co_await std::move(fetching);
    if (!current()) co_return;
    std::optional<SecretBytes> key;
    // A key that is already held is used in any load, but the user is asked only on request and
    // only if something was received. Opening the page therefore raises no prompt, and neither
    // does an empty vault.
    if (holder.hasKey() || (promptForKey && !received.empty())) {
      QCoro::Task<std::optional<SecretBytes>> obtaining = holder.obtainKey(this);
      key = co_await std::move(obtaining);
      if (!current()) co_return;
    }
    if (!key) {
      // Without a key the names cannot be shown, so only their number is kept: 12 received items
      // give a hidden count of 12 and the passphrase card, while none give 0 and the card for a
      // first item.
      m_items.clear();
      // Tells computeVaultSubtitles() that the list it started from has been replaced.
      ++m_listGeneration;
      m_hiddenCount = static_cast<int>(received.size());
      clearSelection();
      m_loading = false;
      render();
      co_return;
    }
    QCoro::Task<std::vector<VaultItem>> opening =
        openVaultItemListOnWorker(std::move(received), std::move(*key), api.currentUserId());
    std::vector<VaultItem> rows = co_await std::move(opening);
    if (!current()) co_return;
    // The rows show with their subtitles: the list and its subtitles are put in place together.
    ui::ScreenTask<std::optional<Subtitles>> subtitling = openSubtitles(rows);
    // `rows` is passed by reference and stays in this coroutine's frame until the subtitles are
    // back; it may be moved into m_items only after this await.
    std::optional<Subtitles> subtitles = co_await std::move(subtitling);
    if (!current()) co_return;
    m_items = std::move(rows);
    ++m_listGeneration;
    // No value means the contents are locked or the release ended meanwhile; the map in place is
    // then kept, which relockVault() has already replaced with an empty one if it ran.
    if (subtitles) m_subtitles = std::move(*subtitles);
    m_hiddenCount = 0;
    // The selection is held by id, so it survives the replacement of the list as long as the item
    // is still in it.
    if (m_selectedId && findItem(*m_selectedId) == nullptr) clearSelection();
    m_loading = false;
    render();
  } catch (...) {
    loadFailure = std::current_exception();
  }
  // The failure of an overtaken load is dropped without touching m_loading or m_error, which by
  // now belong to whatever followed it.
  if (loadFailure && current()) {
    // The failure that led to this load is the one the user must learn of: nothing it tried
    // to store was stored.
    m_error = failure ? *failure : vaultErrorMessage(loadFailure);
    m_loading = false;
    render();
  }
}

// Two outcomes must be kept apart by callers: no value means the cache hands out no key for the
// item, while contents that do not open raise an exception.
std::optional<VaultFields> PasswordVaultPage::openCachedItemSecret(const VaultItem& item) const {
  const std::optional<SecretBytes> key = m_cache.vaultItemKey(item.id);
  if (!key) return std::nullopt;
  return openItemSecret(item.secret.toStdString(), key->span(), m_env.api.currentUserId(), item.id);
}

ui::ScreenTask<std::optional<PasswordVaultPage::Subtitles>> PasswordVaultPage::openSubtitles(
    const std::vector<VaultItem>& items) {
  // No value means "leave the subtitles as they are", unlike an empty map, which is a valid result
  // when no item has a subtitle to give.
  if (!m_cache.isVaultUnlocked()) co_return std::nullopt;
  // Comparing this number afterwards catches a release that ended and was followed by a new one
  // during the await; the lock state alone would look unchanged.
  const std::uint64_t release = m_releaseGeneration;
  // Thousands of contents take a while to open: they open on workers, which get copies of the
  // texts and keys, never the page.
  QCoro::Task<std::map<QString, QString>> opening =
      openVaultSubtitlesOnWorker(vaultSubtitleSources(items, m_cache), m_env.api.currentUserId());
  // `items` is not read after this point: the caller may have passed m_items, which a load can
  // replace while the workers run.
  std::map<QString, QString> opened = co_await std::move(opening);
  // Subtitles of a release that has ended meanwhile are not shown.
  if (release != m_releaseGeneration || !m_cache.isVaultUnlocked()) co_return std::nullopt;
  // Shared and constant, so the row factory of a list can hold on to the same map without copying
  // it.
  co_return std::make_shared<const std::map<QString, QString>>(std::move(opened));
}

ui::ScreenTask<> PasswordVaultPage::computeVaultSubtitles() {
  // Guards the other side of the race: openSubtitles() notices a release that ended, this number
  // notices a list that was replaced.
  const std::uint64_t list = m_listGeneration;
  ui::ScreenTask<std::optional<Subtitles>> subtitling = openSubtitles(m_items);
  std::optional<Subtitles> subtitles = co_await std::move(subtitling);
  // A load that replaced the list meanwhile put its own subtitles beside it.
  if (!subtitles || list != m_listGeneration) co_return;
  m_subtitles = std::move(*subtitles);
  render();
}

// --- Opening, editing, deleting ----------------------------------------------------------------

const VaultItem* PasswordVaultPage::findItem(const QString& id) const {
  // The returned pointer points into m_items and is valid until the list changes. Coroutines must
  // look the item up again after an await instead of keeping it.
  for (const VaultItem& item : m_items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

ui::ScreenTask<> PasswordVaultPage::afterUnlock(bool released) {
  // Called after each successful unlock, also one within a running release, so the timer is set to
  // what is left of the window and not to its full length.
  m_relockTimer->start(m_cache.unlockRemaining(), [this] { onRelockTick(); });
  // A suspend fires no timer: what the user does first after it is checked as well.
  QCoreApplication::instance()->installEventFilter(this);
  render();
  // Within a release the subtitles are there already: a load while it lasts opens them too.
  if (!released) co_return;
  // A fresh release is the moment the keys become available, so the subtitles are worked out now
  // for the list already shown.
  ui::ScreenTask<> subtitling = computeVaultSubtitles();
  co_await std::move(subtitling);
}

bool PasswordVaultPage::contentsStillOpen() {
  // More than a query: finding the window over, it relocks the page at once. Code that calls it
  // must expect opened contents and the item page to be gone when it returns false.
  if (m_cache.isVaultUnlocked()) return true;
  relockVault();
  return false;
}

VaultContentsCheck PasswordVaultPage::contentsCheck() {
  // Handed to item views, which may outlive the page in the navigator; once the page is gone the
  // check answers false, so nothing more is revealed or copied.
  return [page = QPointer<PasswordVaultPage>(this)] { return page && page->contentsStillOpen(); };
}

bool PasswordVaultPage::eventFilter(QObject* watched, QEvent* event) {
  // Installed on the application, so it sees events for all its widgets, not just the page's. The
  // listed types are the ones that show the user is back or acting; the check runs before the
  // event reaches its target.
  switch (event->type()) {
    case QEvent::ApplicationStateChange:
    case QEvent::WindowActivate:
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
      // Widgets the relock takes down are deleted later, never under the event being sent.
      contentsStillOpen();
      break;
    default:
      break;
  }
  // The event is passed on even after a relock; the filter checks and does not swallow input.
  return QWidget::eventFilter(watched, event);
}

void PasswordVaultPage::onRelockTick() {
  // The timer only wakes the check: the tick clock decides whether the window has ended.
  if (!m_cache.isVaultUnlocked()) {
    relockVault();
    return;
  }
  // Waking early is harmless: with 2 seconds left the page stays open and the timer is set again
  // for those 2 seconds.
  m_relockTimer->start(m_cache.unlockRemaining(), [this] { onRelockTick(); });
}

ui::ScreenTask<> PasswordVaultPage::openVaultItem(QString itemId) {
  // Releases the contents if needed, then shows the item: in the detail pane when wide, else as a
  // pushed page whose closing answer decides whether editing or deletion follows.
  const VaultItem* item = findItem(itemId);
  if (item == nullptr) co_return;
  // An item whose name part did not open cannot be opened with the key at hand, so the user is
  // told before an approval is asked for.
  if (!item->meta) {
    m_error = QString::fromUtf8(kOtherPassphrase);
    render();
    co_return;
  }
  // Must be read before the unlock. It tells afterUnlock() whether a new release began, in which
  // case the subtitles have to be computed, or an existing one is still running.
  const bool wasLocked = !m_cache.isVaultUnlocked();
  bool unlocked = false;
  try {
    QCoro::Task<bool> unlocking = unlockVaultContents(m_env, this, m_cache);
    unlocked = co_await std::move(unlocking);
  } catch (const std::exception& e) {
    // A failure of the release itself ends the opening without a message on the page.
    qCWarning(lcVaultPage) << "vault release failed:" << e.what();
  }
  if (!unlocked) co_return;
  // The rows take their subtitles before the item shows, so both appear together.
  ui::ScreenTask<> refreshing = afterUnlock(wasLocked);
  co_await std::move(refreshing);
  // The approval and the subtitles can take long enough for a load to replace m_items, so the
  // earlier pointer is stale here.
  item = findItem(itemId);
  if (item == nullptr || !item->meta) co_return;
  std::optional<VaultFields> fields;
  try {
    fields = openCachedItemSecret(*item);
  } catch (...) {
    m_error = vaultErrorMessage(std::current_exception());
    render();
    co_return;
  }
  // The window may have ended since the unlock, so its state is asked once more before anything is
  // shown.
  if (!fields || !m_cache.isVaultUnlocked()) co_return;
  if (m_wide) {
    m_selectedId = itemId;
    m_selectedFields = std::move(fields);
    // The generation is part of the key renderDetail() compares, so opening an item again, say
    // going from "view:a:7" to "view:a:8", builds a new view even though the id is the same.
    ++m_selectionGeneration;
    render();
    co_return;
  }
  ui::Navigator* nav = ui::Navigator::of(this);
  if (nav == nullptr) co_return;
  auto* page =
      new VaultItemPage(*item->meta, *fields, copyAction(), m_services.launcher, contentsCheck());
  // Remembered while the page is up, so that relockVault() and the destructor can take it down;
  // cleared again as soon as the page has answered.
  m_itemRoute = page;
  QCoro::Task<QVariant> pushed = nav->pushForResult(page);
  const QVariant result = co_await std::move(pushed);
  m_itemRoute = nullptr;
  // A page popped by a relock gives neither answer, so nothing follows it.
  const QString answer = result.toString();
  if (answer == QStringLiteral("edit")) {
    ui::ScreenTask<> editing = editVaultItem(itemId);
    co_await std::move(editing);
  } else if (answer == QStringLiteral("delete")) {
    // The opened contents move into the deletion, which keeps them for the undo notice.
    ui::ScreenTask<> deleting = deleteVaultItem(itemId, std::move(*fields));
    co_await std::move(deleting);
  }
}

ui::ScreenTask<> PasswordVaultPage::editVaultItem(std::optional<QString> itemId) {
  // Both stay empty for a new item, and the unlock is skipped as there are no stored contents to
  // read. For an existing item the steps match openVaultItem(): release, refresh the subtitles,
  // look the item up again, open it.
  std::optional<VaultItemMeta> meta;
  std::optional<VaultFields> fields;
  if (itemId) {
    const VaultItem* item = findItem(*itemId);
    if (item == nullptr || !item->meta) co_return;
    const bool wasLocked = !m_cache.isVaultUnlocked();
    bool unlocked = false;
    try {
      QCoro::Task<bool> unlocking = unlockVaultContents(m_env, this, m_cache);
      unlocked = co_await std::move(unlocking);
    } catch (const std::exception& e) {
      qCWarning(lcVaultPage) << "vault release failed:" << e.what();
    }
    if (!unlocked) co_return;
    ui::ScreenTask<> refreshing = afterUnlock(wasLocked);
    co_await std::move(refreshing);
    item = findItem(*itemId);
    if (item == nullptr || !item->meta) co_return;
    try {
      fields = openCachedItemSecret(*item);
    } catch (const std::exception& e) {
      // Ends without a message on the page: the contents could not be read for editing.
      qCWarning(lcVaultPage) << "vault item did not open for editing:" << e.what();
      co_return;
    }
    if (!fields) co_return;
    // Copied out because the editor stays open across awaits, during which the list entry can
    // disappear.
    meta = item->meta;
  }
  // A new item keeps the id it was first tried under, so a retry after a failure stores it once.
  const QString id = itemId ? *itemId : newVaultItemId();
  QCoro::Task<bool> editing =
      runVaultItemEditor(this, meta, fields ? &*fields : nullptr, editorSave(id));
  fields.reset();  // the editor holds its own copies
  // The editor is pushed as a full-screen dialog: its bar closes rather than goes back.
  if (ui::Navigator* nav = ui::Navigator::of(this)) {
    if (auto* editor = dynamic_cast<VaultItemEditor*>(nav->currentPage())) {
      editor->backButton()->setText(ui::iconGlyph(ui::Icon::close));
      editor->backButton()->setToolTip(QStringLiteral("닫기"));
    }
  }
  const bool stored = co_await std::move(editing);
  // Closed without storing, the list has not changed and needs no reload.
  if (!stored) co_return;
  ui::ScreenTask<> loading = loadVaultItems();
  co_await std::move(loading);
}

VaultEditorSave PasswordVaultPage::editorSave(QString itemId) {
  // Not a coroutine itself: a lambda's captures would not outlive the save it starts.
  return [page = QPointer<PasswordVaultPage>(this), itemId](VaultRecord record) {
    // The same id goes into every save this function starts, and the page is passed as a guarded
    // pointer because the editor may still be open when the page is destroyed.
    return saveFromEditor(page, itemId, std::move(record));
  };
}

QCoro::Task<VaultSaveOutcome> PasswordVaultPage::saveFromEditor(QPointer<PasswordVaultPage> page,
                                                                QString itemId,
                                                                VaultRecord record) {
  // Throwing tells the editor that the save failed; returning normally would have to claim an
  // outcome for a save that did not happen.
  if (!page) throw ObjectGone();
  ui::ScreenTask<VaultSaveOutcome> storing =
      page->storeEditedItem(std::move(itemId), std::move(record));
  co_return co_await std::move(storing);
}

ui::ScreenTask<VaultSaveOutcome> PasswordVaultPage::storeEditedItem(QString itemId,
                                                                    VaultRecord record) {
  // The version of the last load: after a refused save the reload has read the current one,
  // so trying again stores what the user sees now (a new item that did reach the service
  // included). An item not listed is stored as a new one; its key is kept while cached.
  const VaultItem* listed = findItem(itemId);
  // An item listed at version 4 is saved against 4; one that is not in the list goes out with 0.
  const std::int64_t version = listed != nullptr ? listed->version : 0;
  std::optional<SecretBytes> itemKey = m_cache.vaultItemKey(itemId);
  std::exception_ptr failure;
  bool stored = false;
  try {
    // A copy of the fields is sent because the originals may still be needed for the detail pane
    // once the save has succeeded.
    QCoro::Task<bool> saving = saveVaultItem(m_env, this, m_cache, itemId, version, record.meta,
                                             record.fields.clone(), std::move(itemKey));
    stored = co_await std::move(saving);
  } catch (...) {
    // Kept for later because a catch block may not contain co_await, and handling the failure
    // needs to wait.
    failure = std::current_exception();
  }
  if (stored) {
    // If the edited item is the one in the detail pane, its new contents replace the old ones
    // there, provided the release still runs. The render comes with the load that follows the
    // editor's closing.
    if (m_selectedId == itemId && m_cache.isVaultUnlocked()) {
      m_selectedFields = std::move(record.fields);
      ++m_selectionGeneration;
    }
    co_return VaultSaveOutcome{true, std::nullopt};
  }
  // Declined (the passphrase prompt closed, the work lock left closed): the editor stays open.
  if (!failure) co_return VaultSaveOutcome{};
  QCoro::Task<bool> handling = handleVaultError(m_env, this, failure);
  const bool handled = co_await std::move(handling);
  // The failure was dealt with by the handler, so the editor gets no message and the list is not
  // loaded again.
  if (handled) co_return VaultSaveOutcome{};
  const QString message = vaultErrorMessage(failure);
  // The reload comes before the answer to the editor, so the next try finds the current version in
  // m_items. It does not prompt for a key, and it carries the message so that its own success does
  // not clear the banner.
  ui::ScreenTask<> loading = loadVaultItems(false, message);
  co_await std::move(loading);
  co_return VaultSaveOutcome{false, message};
}

ui::ScreenTask<> PasswordVaultPage::deleteVaultItem(QString itemId, VaultFields fields) {
  // Asks, deletes at the service, cleans up locally and then offers the undo. `fields` is owned by
  // this coroutine throughout, since after the deletion it is what the item can be restored from.
  const VaultItem* item = findItem(itemId);
  if (item == nullptr || !item->meta) co_return;
  // A copy, because the list entry may be gone by the time the dialog is answered.
  const VaultItemMeta meta = *item->meta;
  ui::Navigator* nav = ui::Navigator::of(this);
  if (nav == nullptr) co_return;
  const QString title = meta.title.isEmpty() ? QStringLiteral("이 항목") : meta.title;
  const QString text = title +
                       QStringLiteral(
                           "을(를) 모든 기기의 보관함에서 지웁니다. 삭제 알림이 "
                           "표시되는 동안(기본 ") +
                       QString::number(kVaultUndoTime.count() / 1000) +
                       QStringLiteral("초) [되돌리기]로 복원할 수 있습니다.");
  QCoro::Task<bool> asking = ui::showConfirmDialog(*nav, QStringLiteral("항목을 지울까요?"), text,
                                                   QStringLiteral("지우기"));
  const bool yes = co_await std::move(asking);
  if (!yes) co_return;
  std::exception_ptr failure;
  try {
    QCoro::Task<> deleting = deleteVaultItemRecord(m_env.api, itemId);
    co_await std::move(deleting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    m_error = vaultErrorMessage(failure);
    render();
    co_return;
  }
  // Local traces go only after the service has confirmed: had the deletion failed, the item would
  // still be listed and its key and selection still needed.
  m_cache.removeVaultItemKey(itemId);
  if (m_selectedId == itemId) clearSelection();
  ui::ScreenTask<> loading = loadVaultItems();
  co_await std::move(loading);
  // The restore id is drawn once per deletion and kept in the notice, so pressing undo repeatedly
  // refers to the same new item.
  showUndoNotice({meta, std::move(fields), newVaultItemId()});
}

void PasswordVaultPage::showUndoNotice(Deleted deleted) {
  // A newer delete takes the notice over; the older contents are wiped as they go.
  m_undo = std::move(deleted);
  // Lets a restore still running for the previous notice see that this one is not its own and must
  // not be closed by it.
  ++m_undoGeneration;
  m_undoText->setText(m_undo->meta.title + QStringLiteral("을(를) 지웠습니다."));
  m_undoBar->show();
  m_undoTimer->start(kVaultUndoTime, [this] { closeUndoNotice(); });
}

// Drops the deleted contents for good: after this the item can no longer be restored. Called on
// expiry, on dismissal, after a successful restore and on every relock.
void PasswordVaultPage::closeUndoNotice() {
  m_undoTimer->stop();
  m_undo.reset();
  ++m_undoGeneration;
  m_undoText->clear();
  m_undoBar->hide();
}

QString PasswordVaultPage::undoNoticeText() const {
  // isHidden() reflects the bar's own state, so the text is also reported while the page as a
  // whole is not on screen.
  return m_undoBar->isHidden() ? QString() : m_undoText->text();
}

ui::ScreenTask<> PasswordVaultPage::restoreDeletedItem() {
  // A second press while the first is still being stored is ignored; otherwise two saves of the
  // same item would run side by side.
  if (!m_undo || m_restoring) co_return;
  // The notice and its item stay until the item is stored again: an undo that does not go
  // through can be pressed again. Its display time no longer runs once it was pressed.
  m_undoTimer->stop();
  m_restoring = true;
  // The notice may be replaced during the save, so its number is remembered and m_undo is not read
  // again afterwards.
  const std::uint64_t notice = m_undoGeneration;
  // A new item at the service: the old id is not reused, and a new item key is made. A try
  // whose reply was lost may have stored it: the next one then stores it again under the
  // version the reload read, rather than a second copy.
  const VaultItem* listed = findItem(m_undo->restoreId);
  const std::int64_t version = listed != nullptr ? listed->version : 0;
  std::exception_ptr failure;
  bool stored = false;
  try {
    QCoro::Task<bool> saving = saveVaultItem(m_env, this, m_cache, m_undo->restoreId, version,
                                             m_undo->meta, m_undo->fields.clone(), std::nullopt);
    stored = co_await std::move(saving);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the outcome is looked at, so that every way out below leaves the undo button
  // usable.
  m_restoring = false;
  if (stored) {
    // A newer deletion may have taken the notice over meanwhile; its contents must stay
    // restorable.
    if (m_undoGeneration == notice) closeUndoNotice();
    ui::ScreenTask<> loading = loadVaultItems();
    co_await std::move(loading);
    co_return;
  }
  // The user declined a prompt: the notice remains, now without a time limit, until it is pressed
  // again, dismissed or taken down by a relock.
  if (!failure) co_return;
  QCoro::Task<bool> handling = handleVaultError(m_env, this, failure);
  const bool handled = co_await std::move(handling);
  if (handled) co_return;
  ui::ScreenTask<> loading = loadVaultItems(false, vaultErrorMessage(failure));
  co_await std::move(loading);
}

// --- Locking and the ticks ---------------------------------------------------------------------

void PasswordVaultPage::relockVault() {
  // Ends the release: watchers first, then the keys, then everything derived from them, and the
  // widgets last. render() asks the cache whether it is unlocked, so the cache must be locked
  // before it runs.
  m_relockTimer->stop();
  QCoreApplication::instance()->removeEventFilter(this);
  m_cache.lockVaultCache();
  // Makes a subtitle run that is still on the workers discard its result.
  ++m_releaseGeneration;
  // A new empty map replaces the old one instead of clearing it, since the list on screen shares
  // the old map until render() rebuilds it.
  m_subtitles = std::make_shared<const std::map<QString, QString>>();
  // The selected id is kept on purpose: the detail pane then shows the same item as locked, with a
  // button to approve it again.
  m_selectedFields.reset();
  ++m_selectionGeneration;
  closeUndoNotice();
  if (m_itemRoute) {
    QWidget* route = m_itemRoute;
    // Cleared before the pop, so whatever runs as the page closes already finds no open route.
    m_itemRoute = nullptr;
    if (ui::Navigator* nav = ui::Navigator::of(route)) nav->pop(route);
  }
  render();
}

// Forgets the id too, unlike a relock, and does not render; callers do that once their other
// changes are made.
void PasswordVaultPage::clearSelection() {
  m_selectedId.reset();
  m_selectedFields.reset();
  ++m_selectionGeneration;
}

void PasswordVaultPage::onSessionChanged() {
  // What was opened under the old session goes first, then the rows; the load that follows starts
  // from an empty list and shows progress.
  relockVault();
  m_items.clear();
  m_hiddenCount = 0;
  clearSelection();
  render();
  detach(loadVaultItems(), "vault load");
}

void PasswordVaultPage::onProtectionKeyChanged() {
  // The rows become a number: 12 listed items with none hidden turn into 12 hidden ones, so the
  // passphrase card appears without asking the service again.
  m_hiddenCount += static_cast<int>(m_items.size());
  m_items.clear();
  clearSelection();
  // A load in flight gives up when it sees the changed tick and then leaves this flag alone, so it
  // is dropped here.
  m_loading = false;
  // Comes last because it renders, which has to see the emptied list and the new count.
  relockVault();
}

void PasswordVaultPage::setKindFilter(std::optional<VaultItemType> kind) {
  m_kindFilter = kind;
  renderList();
}

// --- Copying -----------------------------------------------------------------------------------

VaultCopyAction PasswordVaultPage::copyAction() {
  // Not a coroutine itself: a lambda's captures would not outlive the copy it starts.
  return [page = QPointer<PasswordVaultPage>(this)](QString text) {
    return copyWithGuard(page, std::move(text));
  };
}

QCoro::Task<> PasswordVaultPage::copyWithGuard(QPointer<PasswordVaultPage> page, QString text) {
  // An item page left behind by a closing vault page must not report a copy that never came.
  if (!page) throw std::runtime_error("the vault page is gone");
  QCoro::Task<> copying = page->m_clipboardGuard.copyWithWipe(std::move(text));
  co_await std::move(copying);
}

// --- Import and backup -------------------------------------------------------------------------

VaultTransferContext PasswordVaultPage::transferContext() {
  // The flows behind this context can outlast the page, so its callbacks hold a guarded pointer.
  // Both do nothing once the page is gone.
  const QPointer<PasswordVaultPage> self(this);
  return VaultTransferContext{
      m_env,
      m_services.kdf,
      m_services.picker,
      m_cache,
      [self](const QString& text) {
        if (!self) return;
        self->m_error = text;
        self->render();
      },
      [self](std::optional<QString> failure) { return reloadIfShown(self, std::move(failure)); },
      m_services.appLockSuppression};
}

QCoro::Task<> PasswordVaultPage::reloadIfShown(QPointer<PasswordVaultPage> page,
                                               std::optional<QString> failure) {
  // Ends quietly, in contrast to copyWithGuard(): a page that is gone has no list to refresh, and
  // the transfer itself is unaffected.
  if (!page) co_return;
  ui::ScreenTask<> loading = page->loadVaultItems(false, std::move(failure));
  co_await std::move(loading);
}

// The flows' contexts hold functions: built apart from the co_await, as GCC 12 destroys such
// temporaries inside a co_await expression twice.
ui::ScreenTask<> PasswordVaultPage::importCsv() {
  VaultTransferContext ctx = transferContext();
  ui::ScreenTask<> importing = importPasswordCsv(*this, std::move(ctx));
  co_await std::move(importing);
}

ui::ScreenTask<> PasswordVaultPage::exportBackup() {
  VaultTransferContext ctx = transferContext();
  ui::ScreenTask<> exporting = exportVaultBackup(*this, std::move(ctx), m_items);
  co_await std::move(exporting);
  // The export released the keys through the same approval: the page counts down from it.
  if (m_cache.isVaultUnlocked() && !m_relockTimer->isActive()) {
    ui::ScreenTask<> refreshing = afterUnlock(true);
    co_await std::move(refreshing);
  }
}

ui::ScreenTask<> PasswordVaultPage::importBackup() {
  VaultTransferContext ctx = transferContext();
  ui::ScreenTask<> importing = importVaultBackup(*this, std::move(ctx));
  co_await std::move(importing);
}

// --- What it shows -----------------------------------------------------------------------------

bool PasswordVaultPage::computeWide() const {
  // An empty list counts as narrow at any width, so the empty state gets the full page and no
  // detail pane stands beside it. The answer can therefore change with the list as well as with
  // the size.
  return width() >= kVaultWideLayout && !m_items.empty();
}

void PasswordVaultPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Rebuilds when the layout flips, not at each step of a resize.
  if (computeWide() != m_wide) render();
}

void PasswordVaultPage::render() {
  // Set first, because the column widths, the rows and the detail pane below depend on it.
  m_wide = computeWide();
  // Hidden when the vault is known to be empty: the list body then offers its own button for the
  // first item.
  m_newItem->setVisible(m_loading || !m_items.empty() || m_hiddenCount >= 1);
  m_newItem->setEnabled(!m_loading);

  clearLayout(m_noticeHolder);
  if (m_cache.isVaultUnlocked()) {
    auto* lockNow = textButton(QStringLiteral("지금 잠그기"), nullptr);
    lockNow->setObjectName(QStringLiteral("vaultLockNow"));
    connect(lockNow, &QPushButton::clicked, this, [this] { relockVault(); });
    m_noticeHolder->addWidget(
        new ui::NoticeCard(QStringLiteral("열려 있습니다. 승인 뒤 5분이 지나면 자동으로 잠깁니다."),
                           QString(), ui::QelaTone::success, ui::Icon::lock, lockNow, this));
  }
  clearLayout(m_bannerHolder);
  if (m_error) {
    m_bannerHolder->addWidget(new ui::ErrorBanner(
        *m_error,
        [this] {
          m_error.reset();
          render();
        },
        this));
  }
  // Equal limits fix the width in the wide layout; in the narrow one both are lifted again, as the
  // limits set earlier would otherwise remain.
  m_listColumn->setMaximumWidth(m_wide ? kListColumnWidth : QWIDGETSIZE_MAX);
  m_listColumn->setMinimumWidth(m_wide ? kListColumnWidth : 0);
  m_detail->setVisible(m_wide);
  renderList();
  renderDetail();
}

QList<QPushButton*> PasswordVaultPage::kindChips() const {
  QList<QPushButton*> chips;
  for (int i = 0; i < m_chipsRow->count(); ++i) {
    // The trailing stretch has no widget, so the cast filters it out.
    if (auto* b = qobject_cast<QPushButton*>(m_chipsRow->itemAt(i)->widget())) chips << b;
  }
  return chips;
}

// Looks the list up by name and then casts, since VaultItemList has no Q_OBJECT macro for
// findChild() to match its type by. The result holds the rows made so far, which can be fewer than
// the items kept by the filter.
QList<VaultItemRow*> PasswordVaultPage::rows() const {
  QWidget* holder = m_listScroll->widget();
  const auto* list = holder ? dynamic_cast<VaultItemList*>(
                                  holder->findChild<QWidget*>(QStringLiteral("vaultItemList")))
                            : nullptr;
  return list ? list->rows() : QList<VaultItemRow*>();
}

VaultItemPage* PasswordVaultPage::itemPage() const {
  return dynamic_cast<VaultItemPage*>(m_itemRoute.data());
}

QPushButton* PasswordVaultPage::lockNowButton() const {
  // Searches through the layout and not the page's children, so a card already cleared but not yet
  // deleted is not found. Null while the vault is locked.
  for (int i = 0; i < m_noticeHolder->count(); ++i) {
    if (QWidget* w = m_noticeHolder->itemAt(i)->widget()) {
      if (auto* b = w->findChild<QPushButton*>(QStringLiteral("vaultLockNow"))) return b;
    }
  }
  return nullptr;
}

void PasswordVaultPage::renderList() {
  const bool any = !m_items.empty();
  m_search->setVisible(any);
  // The chips sit in the scroll area's viewport, so the scroll area itself is two parents up.
  m_chips->parentWidget()->parentWidget()->setVisible(any);
  // The chips are made anew because their labels carry counts, as in "모든 항목 12". These count the
  // whole list and do not follow the search text.
  clearLayout(m_chipsRow);
  if (any) {
    const std::array<std::optional<VaultItemType>, 4> kinds{
        std::nullopt, VaultItemType::login, VaultItemType::card, VaultItemType::note};
    for (const std::optional<VaultItemType>& kind : kinds) {
      const QString label = kind ? vaultTypeLabel(*kind) : QStringLiteral("모든 항목");
      auto* chip =
          new QPushButton(label + u' ' + QString::number(vaultKindCount(m_items, kind)), m_chips);
      chip->setCheckable(true);
      chip->setChecked(kind == m_kindFilter);
      chip->setCursor(Qt::PointingHandCursor);
      chip->setStyleSheet(QStringLiteral(
          "QPushButton { border: 1px solid #DDDAD2; border-radius: 14px; padding: 4px 12px;"
          " background: white; } QPushButton:checked { background: #FFE9D2;"
          " border-color: #F08A24; }"));
      connect(chip, &QPushButton::clicked, this, [this, kind] { setKindFilter(kind); });
      m_chipsRow->addWidget(chip);
    }
    m_chipsRow->addStretch(1);
  }
  // setWidget() would delete the previous content at once, possibly while one of its buttons is
  // still delivering the click that led here; taken out first, it can be deleted later.
  QWidget* old = m_listScroll->takeWidget();
  if (old) old->deleteLater();
  // Filled once it is in place: a finished list moved under the app's style sheet would be
  // styled all over again.
  auto* holder = new QWidget;
  setPlainContent(m_listScroll, holder);
  fillListBody(holder);
}

void PasswordVaultPage::fillListBody(QWidget* holder) {
  // Picks one of five bodies, and the order matters: progress, hidden items, an empty vault, no
  // match, the rows. An empty m_items has three possible reasons, and the earlier tests rule out
  // loading and a missing key before the vault is called empty.
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Takes up the space left over, so the content keeps to the top.
  const auto finish = [&] { column->addStretch(1); };
  if (m_loading && m_items.empty()) {
    auto* progress = new QLabel(QStringLiteral("불러오는 중…"), holder);
    progress->setObjectName(QStringLiteral("vaultProgress"));
    progress->setAlignment(Qt::AlignCenter);
    column->addWidget(progress);
    return finish();
  }
  if (m_hiddenCount > 0) {
    auto* enter = ui::cardButton(QStringLiteral("보호 암호 입력"), true, nullptr);
    enter->setObjectName(QStringLiteral("vaultEnterPassphrase"));
    connect(enter, &QPushButton::clicked, this,
            [this] { detach(loadVaultItems(true), "vault load with passphrase"); });
    column->addWidget(new ui::ListEmptyView(
        ui::Icon::lock, QStringLiteral("보호 암호를 입력해 주세요"),
        QStringLiteral("저장한 항목 ") + QString::number(m_hiddenCount) +
            QStringLiteral("개의 이름은 보호 암호로 열립니다.\n내용은 휴대폰 승인 뒤에 볼 수 "
                           "있습니다."),
        buttonRow({enter}), holder));
    return finish();
  }
  if (m_items.empty()) {
    auto* first = ui::cardButton(QStringLiteral("＋ 첫 항목 추가"), true, nullptr);
    first->setObjectName(QStringLiteral("vaultFirstItem"));
    connect(first, &QPushButton::clicked, this,
            [this] { detach(editVaultItem(std::nullopt), "vault first item"); });
    auto* importing = ui::cardButton(QStringLiteral("⤒ 다른 앱에서 가져오기"), false, nullptr);
    connect(importing, &QPushButton::clicked, this,
            [this] { detach(importCsv(), "vault csv import"); });
    column->addWidget(new ui::ListEmptyView(
        ui::Icon::key, QStringLiteral("아직 저장한 항목이 없습니다"),
        QStringLiteral(
            "사이트 비밀번호, 카드, 메모를 한곳에 저장해 두세요.\nChrome·Apple 암호·다른 "
            "관리 앱에서 내보낸 CSV 파일로 한 번에 가져올 수도 있습니다.\n내용을 볼 "
            "때는 등록된 휴대폰에서 승인합니다."),
        buttonRow({first, importing}), holder));
    return finish();
  }
  // The pointers refer to m_items and are used within this call only; the entries copied below are
  // what the list keeps.
  const std::vector<const VaultItem*> shown =
      filterVaultItems(m_items, m_kindFilter, m_search->text());
  if (shown.empty()) {
    column->addWidget(new ui::ListEmptyView(
        ui::Icon::search, QStringLiteral("찾는 항목이 없습니다"),
        QStringLiteral("다른 종류를 고르거나 이름·사이트를 다시 확인해 주세요."), nullptr, holder));
    return finish();
  }
  // The list makes its rows as they come into view, so it keeps its own copy of what they show
  // (the texts are shared, not copied) rather than pointers into a list a reload replaces.
  auto entries = std::make_shared<std::vector<VaultItem>>();
  entries->reserve(shown.size());
  for (const VaultItem* item : shown) entries->push_back(*item);
  const std::size_t count = entries->size();
  column->addWidget(new VaultItemList(
      count,
      [this, entries, count, subtitles = m_subtitles, wide = m_wide,
       selectedId = m_selectedId](std::size_t i) -> VaultItemRowOptions {
        // The captured values are a snapshot taken with this list, so rows made later on scrolling
        // match the earlier ones. A change of layout, selection or subtitles shows up through a
        // new list, not through this one.
        const VaultItem& item = (*entries)[i];
        const QString id = item.id;
        return {.meta = item.meta,
                .subtitle = vaultItemSubtitle(item, *subtitles),
                .first = i == 0,
                .last = i + 1 == count,
                .selected = wide && selectedId == id,
                .chevron = !wide,
                .onTap = [this, id] { detach(openVaultItem(id), "vault open item"); }};
      },
      m_listScroll->verticalScrollBar(), holder));
  return finish();
}

void PasswordVaultPage::renderDetail() {
  const VaultItem* item = m_selectedId ? findItem(*m_selectedId) : nullptr;
  const bool named = item != nullptr && item->meta.has_value();
  // Contents show only if the item is still listed, its fields are held and the release runs;
  // failing one of these, a named item falls back to the locked state.
  const bool open = named && m_selectedFields && m_cache.isVaultUnlocked();
  const QString shownFor =
      !m_wide ? QStringLiteral("narrow")
      : open  ? QStringLiteral("view:") + item->id + u':' + QString::number(m_selectionGeneration)
      : named ? QStringLiteral("locked:") + item->id + u':' + item->meta->title
              : QStringLiteral("none");
  // The view is kept while it shows the same contents, so what was revealed stays revealed.
  if (shownFor == m_detailShownFor) return;
  m_detailShownFor = shownFor;
  // The view is about to be deleted with the layout's contents, so the pointer is dropped first.
  m_detailView = nullptr;
  clearLayout(m_detailColumn);
  // The key is "narrow" by now, so returning to the wide layout builds the pane afresh.
  if (!m_wide) return;
  if (open) {
    // The handlers below keep the id, as `item` points into a list that a load can replace before
    // a button is pressed.
    const QString id = item->id;
    auto* edit = textButton(QStringLiteral("✎ 수정"), nullptr);
    edit->setObjectName(QStringLiteral("vaultDetailEdit"));
    connect(edit, &QPushButton::clicked, this,
            [this, id] { detach(editVaultItem(id), "vault edit item"); });
    auto* remove = textButton(QStringLiteral("지우기"), nullptr);
    remove->setObjectName(QStringLiteral("vaultDetailDelete"));
    remove->setStyleSheet(QStringLiteral("color: %1;").arg(ui::errorColor().name()));
    connect(remove, &QPushButton::clicked, this, [this, id] {
      if (!m_selectedFields) return;
      // The deletion gets its own copy, so the pane can go on showing the contents while the
      // confirmation is open or if it is declined.
      detach(deleteVaultItem(id, m_selectedFields->clone()), "vault delete item");
    });
    auto* actions = new QWidget(m_detail);
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    edit->setParent(actions);
    remove->setParent(actions);
    row->addWidget(edit);
    row->addWidget(remove);
    addShown(m_detailColumn, actions);
    auto* scroll = plainScroll(m_detail);
    m_detailView = new VaultItemView(*item->meta, *m_selectedFields, copyAction(),
                                     m_services.launcher, contentsCheck());
    setPlainContent(scroll, m_detailView);
    addShown(m_detailColumn, scroll, 1);
    return;
  }
  // The item is still selected but its contents are not at hand, typically after a relock;
  // approving opens it again through the same path as tapping its row.
  if (named) {
    const QString id = item->id;
    auto* approve = ui::cardButton(QStringLiteral("승인하고 보기"), true, nullptr);
    approve->setObjectName(QStringLiteral("vaultApproveAndView"));
    connect(approve, &QPushButton::clicked, this,
            [this, id] { detach(openVaultItem(id), "vault open item"); });
    addShown(
        m_detailColumn,
        new ui::EmptyState(
            QStringLiteral("잠겨 있습니다"),
            item->meta->title + QStringLiteral("의 내용을 다시 보려면 휴대폰으로 승인해 주세요."),
            ui::Icon::lock, approve, false, m_detail));
    return;
  }
  addShown(m_detailColumn,
           new ui::EmptyState(
               QStringLiteral("항목을 고르세요"),
               QStringLiteral(
                   "고른 항목의 내용이 여기에 보입니다.\n처음 열 때는 휴대폰 승인이 필요합니다."),
               ui::Icon::key, nullptr, false, m_detail));
}

}  // namespace qela::app
