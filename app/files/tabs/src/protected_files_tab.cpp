/*
 * Shows the user's own protected files as a list of cards, under a header with the protect, import
 * and folder buttons and a panel of opened copies. A row holds its own copy of the record and
 * hands clicks to the tab, whose coroutines call the injected services, write failures to one
 * banner and reload the list. m_busyFileId and the protector's state together form isBusy(), which
 * redraw() turns into locked buttons; a flow that sets the id has to clear it at its end. Rows
 * compute their subtitle once, so a changed size or location needs a reload, while labels and
 * locks follow redraw().
 */
#include "qela/app/tabs/protected_files_tab.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/file_list/file_list_view.h"
#include "qela/app/files/container_tasks.h"
#include "qela/app/panels/file_row.h"
#include "qela/app/panels/protected_file_panels.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/json_text.h"
#include "qela/app/shell/detach.h"
#include "qela/app/tabs/import_protected_file.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/progress_circle.h"
#include "qela/app/ui/tone.h"
#include "qela/app/worklock/work_lock.h"
#include "tab_look.h"

Q_LOGGING_CATEGORY(lcFileTabs, "qela.app.tabs", QtWarningMsg)

namespace qela::app {
namespace {

QString fileIdOf(const FileRow& record) { return textOf(record, "file_id"); }
QString nameOf(const FileRow& record) { return textOf(record, "name"); }

// A missing or non-numeric size comes back as nullopt, not as 0, so an unknown size stays distinct
// from an empty file.
std::optional<double> sizeOf(const FileRow& record) {
  const auto it = record.find("size");
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

QPushButton* rowButton(const QString& label, const char* name, QWidget* parent) {
  QPushButton* button = ui::cardButton(label, false, parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

}  // namespace

// --- Header ---------------------------------------------------------------------------------

ProtectHeader::ProtectHeader(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("protectHeader"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 8, 0, 12);
  column->setSpacing(8);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  m_protect = ui::cardButton(QString(), true, this);
  m_protect->setObjectName(QStringLiteral("protectFilesButton"));
  m_protectCircle = new ui::ButtonProgressCircle(*m_protect, 18);
  m_import = ui::outlinedButton(QStringLiteral("📂  보호 파일(.qela) 가져오기"), this);
  m_import->setObjectName(QStringLiteral("importButton"));
  m_folder = ui::outlinedButton(QStringLiteral("📁  폴더 보호하기"), this);
  m_folder->setObjectName(QStringLiteral("protectFolderButton"));
  buttons->addWidget(m_protect);
  buttons->addWidget(m_import);
  buttons->addWidget(m_folder);
  buttons->addStretch(1);
  column->addLayout(buttons);

  m_progressBlock = new QWidget(this);
  auto* progress = new QVBoxLayout(m_progressBlock);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->setSpacing(4);
  m_count = new QLabel(m_progressBlock);
  m_count->setObjectName(QStringLiteral("protectCount"));
  progress->addWidget(m_count);
  auto* note = new QLabel(QStringLiteral("보호하는 중… 큰 파일은 1분 이상 걸릴 수 있습니다"),
                          m_progressBlock);
  note->setStyleSheet(kSecondaryStyle);
  progress->addWidget(note);
  m_progress = new QProgressBar(m_progressBlock);
  m_progress->setObjectName(QStringLiteral("protectProgress"));
  m_progress->setTextVisible(false);
  m_progress->setMaximumHeight(6);
  progress->addWidget(m_progress);
  column->addWidget(m_progressBlock);
  // Puts the header in its idle state and gives the protect button its first label. It has to come
  // last, since show() touches the buttons, the circle, the count and the bar.
  show(false, 0, 0, false);
}

// The label, the circle and the lock are set before the early return, so they change even without
// a count to show. With protecting true and total 0 the button already reads as working while the
// progress block stays hidden. With total 5 and done 2 the text says 2 of 5 are handled and the
// bar stands at 2 in a range of 0 to 5. busy is separate from protecting: a row operation locks
// the buttons without starting the circle.
void ProtectHeader::show(bool protecting, int total, int done, bool busy) {
  m_protect->setText(protecting ? QStringLiteral("보호하는 중…")
                                : QStringLiteral("＋  파일 보호하기"));
  m_protectCircle->setRunning(protecting);
  for (QPushButton* b : {m_protect, m_import, m_folder}) b->setEnabled(!busy);
  const bool counting = protecting && total > 0;
  m_progressBlock->setVisible(counting);
  if (!counting) return;
  m_count->setText(QString::number(total) + QStringLiteral("개 중 ") + QString::number(done) +
                   QStringLiteral("개 처리"));
  if (total >= 2) {
    m_progress->setRange(0, total);
    m_progress->setValue(done);
  } else {
    // One file has no steps to count: the bar only says that work goes on.
    m_progress->setRange(0, 0);
  }
}

// --- Row ------------------------------------------------------------------------------------

ProtectedFileRow::ProtectedFileRow(ProtectedFilesTab& tab, FileRow record, QWidget* parent)
    : QWidget(parent), m_tab(tab), m_record(std::move(record)) {
  setObjectName(QStringLiteral("protectedFileRow"));
  // The subtitle is worked out only here; redraw() leaves it alone. A registered path whose file
  // is gone gives the missing-file text plus the last known place, and an unregistered file gives
  // the missing-file text alone.
  const std::optional<QString> path = m_tab.localPathOf(m_record);
  m_subtitle = formatFileSize(sizeOf(m_record));
  if (m_tab.isOnThisPc(m_record)) {
    m_subtitle += QStringLiteral(" · 승인 후 열기");
  } else {
    m_subtitle += QStringLiteral(" · 이 기기에 파일 없음");
    if (path) m_subtitle += QStringLiteral("\n마지막 위치: ") + *path;
  }

  // Two sets of actions exist, one for the wide and one for the narrow layout, and FileRow gets
  // both. The narrow set has no share button, so its menu is built with a share entry instead.
  m_main = ui::tonalButton(QString(), this);
  m_main->setObjectName(QStringLiteral("mainButton"));
  m_share = rowButton(QStringLiteral("👤  공유"), "shareButton", this);
  m_more = moreButton(m_menu, false);
  m_compactMain = ui::tonalButton(QString(), this);
  m_compactMain->setObjectName(QStringLiteral("compactMainButton"));
  m_compactMore = moreButton(m_compactMenu, true);
  for (QPushButton* main : {m_main, m_compactMain}) {
    connect(main, &QPushButton::clicked, this,
            [this] { detach(m_tab.openFileRow(m_record), "open row"); });
  }
  connect(m_share, &QPushButton::clicked, this, [this] { chooseMenu(QStringLiteral("share")); });

  QWidget* wide = ui::FileRow::actionRow({m_main, m_share, m_more});
  QWidget* narrow = ui::FileRow::actionRow({m_compactMain, m_compactMore});
  m_row = new ui::FileRow(nameOf(m_record), m_subtitle, wide, narrow, this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(m_row);
  // Cards share the tallest one's height; the content stays at the top.
  column->addStretch(1);
  redraw();
}

// Builds a button with its menu and hands the menu back through the reference. The string stored
// with an entry is the one chooseMenu() compares, so a new entry needs a branch there too.
QToolButton* ProtectedFileRow::moreButton(QMenu*& menu, bool withShare) {
  auto* more = new QToolButton(this);
  more->setObjectName(QStringLiteral("moreButton"));
  more->setText(QStringLiteral("⋯"));
  more->setToolTip(QStringLiteral("파일 더보기"));
  more->setAccessibleName(QStringLiteral("파일 더보기"));
  ui::styleAsTextButton(more);
  menu = new QMenu(more);
  QMenu* shown = menu;
  // popup(), not the tool button's own menu: that one runs QMenu::exec, a nested event loop.
  connect(more, &QToolButton::clicked, this, [more, shown] {
    // The right edges line up: a 30 pixel button with a 200 pixel menu opens it at x = -170
    // relative to the button, just below it. The size hint is used because the menu has no settled
    // size before it is first shown.
    const QSize size = shown->sizeHint();
    shown->popup(more->mapToGlobal(QPoint(more->width() - size.width(), more->height())));
  });
  const auto add = [&](const QString& label, const char* value) {
    QAction* action = shown->addAction(label);
    action->setData(QString::fromLatin1(value));
    connect(action, &QAction::triggered, this,
            [this, v = QString::fromLatin1(value)] { chooseMenu(v); });
  };
  if (withShare) add(QStringLiteral("공유"), "share");
  add(QStringLiteral("보호된 파일(.qela) 내보내기"), "export");
  shown->addSeparator();
  // The one destructive entry, in the error colour: a plain action cannot carry its own.
  auto* danger = new QWidgetAction(shown);
  // The data lets menuValues() report this entry like the others. The click comes from the button
  // below, as nothing is connected to this action's own triggered signal.
  danger->setData(QStringLiteral("unregister"));
  auto* dangerButton = new QPushButton(QStringLiteral("열기 권한 영구 삭제"), shown);
  dangerButton->setFlat(true);
  dangerButton->setStyleSheet(QStringLiteral("QPushButton { color: %1; text-align: left; padding: "
                                             "6px 24px; border: none; }")
                                  .arg(ui::errorColor().name()));
  connect(dangerButton, &QPushButton::clicked, this, [this, shown] {
    // Unlike a plain action, a click on a widget inside a menu does not close the menu, so it is
    // closed by hand before the confirmation dialog comes up.
    shown->close();
    chooseMenu(QStringLiteral("unregister"));
  });
  danger->setDefaultWidget(dangerButton);
  shown->addAction(danger);
  return more;
}

// Every layout other than wide counts as compact, and the accessors below then return the widgets
// of the narrow action row.
bool ProtectedFileRow::compact() const {
  return m_row->currentLayout() != ui::FileRow::Layout::wide;
}
bool ProtectedFileRow::shareButtonShown() const { return !compact(); }
QPushButton* ProtectedFileRow::mainButton() const { return compact() ? m_compactMain : m_main; }
QToolButton* ProtectedFileRow::moreButton() const { return compact() ? m_compactMore : m_more; }
QMenu* ProtectedFileRow::menu() const { return compact() ? m_compactMenu : m_menu; }
QString ProtectedFileRow::mainButtonText() const { return m_main->text(); }

QStringList ProtectedFileRow::menuValues() const {
  QStringList values;
  for (QAction* action : menu()->actions()) {
    if (!action->isSeparator()) values << action->data().toString();
  }
  return values;
}

void ProtectedFileRow::chooseMenu(const QString& value) {
  if (value == QLatin1String("share")) {
    detach(m_tab.shareFromFilesTab(m_record), "share row");
  } else if (value == QLatin1String("export")) {
    detach(m_tab.exportProtectedFile(m_record), "export row");
  } else if (value == QLatin1String("unregister")) {
    detach(m_tab.unregisterFile(m_record), "unregister row");
  }
}

void ProtectedFileRow::redraw() {
  const QString id = fileIdOf(m_record);
  const std::optional<QString>& busyId = m_tab.busyFileId();
  // The order decides. A running operation on this file wins over an open copy, and an open copy
  // wins over the local file: if the .qela file was moved away while its copy is open, the button
  // still leads to the open copy instead of asking for the file.
  const QString label = busyId && *busyId == id      ? QStringLiteral("확인 중…")
                        : m_tab.isOpen(m_record)     ? QStringLiteral("열린 파일 보기")
                        : m_tab.isOnThisPc(m_record) ? QStringLiteral("열기")
                                                     : QStringLiteral("파일 가져오기");
  // The whole tab locks, not just the busy row: while one file is being opened the buttons of the
  // other rows are off too, but only the busy row changes its label.
  const bool enabled = !m_tab.isBusy();
  // The set that is not on screen is updated as well, so a switch of layout needs no redraw.
  for (QPushButton* main : {m_main, m_compactMain}) {
    main->setText(label);
    main->setEnabled(enabled);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{m_share, m_more, m_compactMore}) {
    w->setEnabled(enabled);
  }
}

// --- Tab ------------------------------------------------------------------------------------

ProtectedFilesTab::ProtectedFilesTab(FilesTabServices& services, ui::ListKey listKey,
                                     QWidget* parent)
    : QWidget(parent), m_services(services) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  m_banner = new ui::ErrorBanner(
      {}, [this] { setError(std::nullopt); }, this);
  column->addWidget(m_banner);

  m_protector = new FileProtector(m_services.protect, this, this);
  // Asks about m_busyFileId alone. isBusy() would also count the protector's own work as a row
  // operation.
  m_protector->setRowOperationRunning([this] { return m_busyFileId.has_value(); });
  // m_list is created further down. The callback reads the member when it runs, so no reload may
  // be triggered before the constructor has got that far.
  m_protector->setReloadList([this] { detach(m_list->reloadList(), "protected files reload"); });
  connect(m_protector, &FileProtector::changed, this, [this] {
    // An empty error text leaves the banner as it is, so a mere progress signal does not wipe a
    // message from another flow.
    if (!m_protector->errorText().isEmpty()) setError(m_protector->errorText());
    redraw();
  });

  // Above the buttons: the copies open now and those an earlier run left (rebuilt on every
  // change of the manager), whose failures write into the tab's banner.
  ui::PanelTab panelTab{.widget = this,
                        .picker = &m_services.protect.files,
                        .openRoot = m_services.openedFiles.openRootDir(),
                        .setMessage = [this](const QString& text) {
                          setError(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
                        }};
  ui::ProtectedPanelActions panelActions;
  // The captured this lives in the closure, not in the coroutine frame, so the stored action has
  // to outlive a running task. The entry is taken by value and does live in the frame.
  panelActions.openShared = [this](ui::OpenedFileEntry file) -> QCoro::Task<> {
    if (!m_services.actions.openProtectedFile) co_return;
    OpenRequest request;
    request.record = FileRow{{"file_id", file.fileId}, {"name", file.displayName.toStdString()}};
    co_await m_services.actions.openProtectedFile(this, std::move(request));
  };
  panelActions.approveAndSave = [this](RecoverableCopy record) -> QCoro::Task<> {
    co_await resumeRecovery(std::move(record));
  };
  panelActions.reloadList = [this] { detach(m_list->reloadList(), "protected files reload"); };
  auto* header = new QWidget;
  auto* headerColumn = new QVBoxLayout(header);
  headerColumn->setContentsMargins(20, 8, 20, 0);
  headerColumn->setSpacing(0);
  m_panels = new ui::ProtectedFilePanels(m_services.openedFiles, std::move(panelTab),
                                         std::move(panelActions), header);
  headerColumn->addWidget(m_panels);
  m_header = new ProtectHeader(header);
  headerColumn->addWidget(m_header);
  connect(m_header->protectButton(), &QPushButton::clicked, this,
          [this] { detach(m_protector->protectSelectedFiles(false), "protect files"); });
  connect(m_header->folderButton(), &QPushButton::clicked, this,
          [this] { detach(m_protector->protectSelectedFiles(true), "protect folder"); });
  connect(m_header->importButton(), &QPushButton::clicked, this,
          [this] { detach(importFromTab(), "import"); });

  FileListOptions options;
  options.key = std::move(listKey);
  options.loader = [this] { return loadMyFiles(); };
  options.rowBuilder = [this](const FileRow& row) -> QWidget* {
    return new ProtectedFileRow(*this, row);
  };
  options.emptyIcon = ui::Icon::folder;
  options.emptyTitle = QStringLiteral("아직 보호한 파일이 없습니다");
  options.emptyMessage = QStringLiteral("위의 [파일 보호하기]에서 보호할 파일을 고르세요.");
  options.header = header;
  options.searchable = true;
  options.filtered = true;
  // Gives the folder of the last known path even when the file is no longer there. A row without a
  // registered path has no folder.
  options.folderOf = [this](const FileRow& row) -> std::optional<QString> {
    const std::optional<QString> path = localPathOf(row);
    if (!path) return std::nullopt;
    return QFileInfo(*path).absolutePath();
  };
  m_list = new FileListView(std::move(options), this);
  column->addWidget(m_list, 1);

  connect(&m_services.openedFiles, &OpenedFileManager::changed, this, [this] {
    if (isVisible()) redraw();
  });
  // A save back moves the file to a new revision at the service; its row shows that one's size.
  connect(&m_services.openedFiles, &OpenedFileManager::revisionCommitted, this, [this] {
    if (isVisible()) detach(m_list->reloadList(), "protected files reload");
  });
  detach(m_services.openedFiles.scanOpenFolders(), "scan of opened copies");
  // Runs last because it reaches m_header, m_panels, m_protector and, through rows(), m_list.
  redraw();
}

ProtectedFilesTab::~ProtectedFilesTab() = default;

// Protecting files blocks the row flows that ask here; the protector sees the other half through
// the callback set in the constructor.
bool ProtectedFilesTab::isBusy() const {
  return m_protector->isProtecting() || m_busyFileId.has_value();
}

QList<ProtectedFileRow*> ProtectedFilesTab::rows() const {
  return m_list->findChildren<ProtectedFileRow*>();
}

// Loads the path table on each call, so the answer follows a path that was registered or forgotten
// since the last one. A returned path may still point to a file that is gone; isOnThisPc() checks
// for that.
std::optional<QString> ProtectedFilesTab::localPathOf(const FileRow& record) const {
  const LocalPaths paths = m_services.paths.loadLocalPaths();
  const auto it = paths.find(fileIdOf(record).toStdString());
  if (it == paths.end()) return std::nullopt;
  return QString::fromStdString(it->second);
}

bool ProtectedFilesTab::isOnThisPc(const FileRow& record) const {
  const std::optional<QString> path = localPathOf(record);
  return path && LocalPathRegistry::fileExists(path->toStdString());
}

bool ProtectedFilesTab::isOpen(const FileRow& record) const {
  return m_services.openedFiles.openedFile(fileIdOf(record).toStdString()) != nullptr;
}

void ProtectedFilesTab::setBusyFileId(std::optional<QString> id) {
  m_busyFileId = std::move(id);
  redraw();
}

void ProtectedFilesTab::setError(std::optional<QString> text) {
  m_errorText = std::move(text);
  m_banner->setMessage(m_errorText.value_or(QString()));
}

void ProtectedFilesTab::redraw() {
  m_header->show(m_protector->isWorking(), m_protector->total(), m_protector->done(), isBusy());
  m_panels->setTabBusy(isBusy());
  for (ProtectedFileRow* row : rows()) row->redraw();
}

// Makes one FileRow per element of the answer. An exception from listFiles() is not caught here
// and passes to whoever awaits the loader.
QCoro::Task<FileRows> ProtectedFilesTab::loadMyFiles() {
  const Json files = co_await m_services.paths.listFiles();
  co_return FileRows(files.begin(), files.end());
}

// No co_await stands between the guard and setBusyFileId(), so two clicks on the UI thread cannot
// both get through. The record is a copy held in the coroutine frame, so the flow does not depend
// on the clicked row surviving the reload.
ui::ScreenTask<> ProtectedFilesTab::openFileRow(FileRow record) {
  if (isBusy() || !m_services.actions.openProtectedFile) co_return;
  setBusyFileId(fileIdOf(record));
  OpenRequest request{.record = record};
  try {
    co_await m_services.actions.openProtectedFile(this, std::move(request));
    // The opening shows its own failures.
  } catch (const std::exception& e) {
    qCWarning(lcFileTabs) << "open failed:" << e.what();
  }
  // Also reached after a failed opening, since the handler above lets control run on. The lock is
  // released only once the reload is done.
  co_await m_list->reloadList();
  setBusyFileId(std::nullopt);
}

// Takes the lock, then goes through the work unlock, the sharing check, the dialog and, if asked
// for there, an export. A declined unlock skips the rest without a message. An exception skips the
// later steps and is sorted out after the try block.
ui::ScreenTask<> ProtectedFilesTab::shareFromFilesTab(FileRow record) {
  if (isBusy()) co_return;
  setBusyFileId(fileIdOf(record));
  std::exception_ptr failure;
  try {
    QCoro::Task<bool> gate =
        ensureWorkUnlocked(this, m_services.api, m_services.protect.showWorkUnlock);
    const bool unlocked = co_await std::move(gate);
    if (unlocked) {
      if (m_services.actions.requireSharingEnabled) {
        co_await m_services.actions.requireSharingEnabled();
      }
      if (m_services.actions.showShareDialog) {
        const bool exportWanted = co_await m_services.actions.showShareDialog(this, record);
        // Called while this flow holds the busy id, which works because exportProtectedFile() does
        // not ask isBusy(). A guard there would turn this call into a silent no-op.
        if (exportWanted) co_await exportProtectedFile(record);
      }
    }
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception is kept and dealt with
    // below, where the unlock screen can be awaited.
    failure = std::current_exception();
  }
  if (failure) {
    // A work lock met on the way brings up the unlock screen, but the share is not resumed
    // afterwards; the user starts it again. Other failures are rethrown just to sort them by type:
    // an ApiError shows its own message, another std::exception is logged and gets a general text.
    if (isWorkLockedError(failure)) {
      (void)co_await m_services.protect.showWorkUnlock(this, m_services.api);
    } else {
      try {
        std::rethrow_exception(failure);
      } catch (const ApiError& e) {
        setError(e.message());
      } catch (const std::exception& e) {
        qCWarning(lcFileTabs) << "share failed:" << e.what();
        setError(QStringLiteral("공유 설정을 확인하지 못했습니다. 다시 시도해 주세요."));
      }
    }
  }
  setBusyFileId(std::nullopt);
}

// Saves the bytes read from the local file under a name and place the user picks. It reports
// std::exception failures itself in the banner, so the share flow awaiting it does not report them
// a second time.
ui::ScreenTask<> ProtectedFilesTab::exportProtectedFile(FileRow record) {
  try {
    const std::optional<QString> path = localPathOf(record);
    if (!path || !LocalPathRegistry::fileExists(path->toStdString())) {
      // Thrown to reach the FormatError handler below, which shows this text as it stands, while
      // other failures get a general message.
      throw FormatError("목록의 파일 가져오기를 눌러 .qela 파일 위치를 지정해 주세요.");
    }
    const QString suggested =
        QString::fromStdString(sanitizeFileName(nameOf(record).toStdString())) +
        QStringLiteral(".qela");
    FileContent content = co_await readFileOnWorker(path->toStdString(), kMaxProtectBytes, false);
    // This constructor copies the data, so the file is held in memory twice until the save has
    // ended.
    const QByteArray bytes(reinterpret_cast<const char*>(content.bytes.data()),
                           static_cast<qsizetype>(content.bytes.size()));
    // The picker writes to a temporary beside the chosen name and renames it over, so a failed
    // export never leaves a torn file where the user pointed.
    QCoro::Task<std::optional<QString>> saving =
        m_services.protect.files.saveBytes(this, QStringLiteral("보호된 파일(.qela) 내보내기"),
                                           suggested, bytes, QFileInfo(*path).absolutePath());
    const std::optional<QString> saved = co_await std::move(saving);
    // Without a path nothing is announced: the export ends quietly and an earlier error stays in
    // the banner.
    if (!saved) co_return;
    setError(std::nullopt);
    if (ui::Navigator* nav = ui::Navigator::of(this)) {
      nav->showSnackBar(
          QStringLiteral("보호파일을 내보냈어요. 공유할 때는 공유 권한도 설정해 주세요."),
          kNoticeTime);
    }
  } catch (const FormatError& e) {
    setError(QString::fromStdString(e.message()));
  } catch (const std::exception& e) {
    qCWarning(lcFileTabs) << "export failed:" << e.what();
    setError(QStringLiteral("보호파일을 내보내지 못했습니다. 저장 위치를 확인해 주세요."));
  }
}

ui::ScreenTask<> ProtectedFilesTab::unregisterFile(FileRow record) {
  const QString id = fileIdOf(record);
  // Checked before the dialog, so the user is not asked to confirm a deletion that would then be
  // turned down.
  if (m_services.openedFiles.openedFile(id.toStdString()) != nullptr) {
    setError(QStringLiteral("편집 중인 파일입니다. 위 편집 목록에서 먼저 닫은 뒤 제거해 주세요."));
    co_return;
  }
  const bool confirmed = co_await showUnregisterDialog(this, record);
  if (!confirmed) co_return;
  try {
    // The order matters. The service's record goes first; if that throws, the pending commit and
    // the local path are both still there. Local state is dropped only after the service has
    // agreed, and the reload then fetches the list anew. The protected file on disk is not
    // touched.
    co_await m_services.paths.deleteFileRecord(id);
    m_services.commits.removePendingCommit(id.toStdString());
    m_services.paths.forgetLocalPath(id.toStdString());
    co_await m_list->reloadList();
  } catch (const ApiError& e) {
    setError(e.message());
  } catch (const std::exception& e) {
    // Nothing to show: the Part's flow ends quietly here.
    qCWarning(lcFileTabs) << "unregister failed:" << e.what();
  }
}

ui::ScreenTask<> ProtectedFilesTab::importFromTab() {
  co_await importProtectedFile(this, m_services);
  co_await m_list->reloadList();
}

// Opens a file again with its recoverable copy attached. Unlike openFileRow() it passes a failure
// on to the panel action awaiting it, but only after the busy id is cleared, so the tab does not
// stay locked.
ui::ScreenTask<> ProtectedFilesTab::resumeRecovery(RecoverableCopy record) {
  if (isBusy() || !m_services.actions.openProtectedFile) co_return;
  const QString id = QString::fromStdString(record.fileId);
  setBusyFileId(id);
  OpenRequest request;
  // fileId and name are read before record is moved into the request on the next line. Swapping
  // the two would build the row from moved-from strings.
  request.record = FileRow{{"file_id", record.fileId}, {"name", record.name}};
  request.recovery = std::move(record);
  std::exception_ptr failure;
  try {
    co_await m_services.actions.openProtectedFile(this, std::move(request));
    co_await m_list->reloadList();
  } catch (...) {
    failure = std::current_exception();
  }
  setBusyFileId(std::nullopt);
  if (failure) std::rethrow_exception(failure);
}

// Gives true only when the dialog returns a true value. Without a navigator, or when the dialog
// ends with no value, the answer is false, so a permanent deletion never follows from a missing
// answer. record refers into the caller's frame and is read before the co_await.
QCoro::Task<bool> showUnregisterDialog(QWidget* over, const FileRow& record) {
  ui::Navigator* navigator = ui::Navigator::of(over);
  if (navigator == nullptr) co_return false;
  auto* card = new ui::DialogCard(
      QStringLiteral("이 파일의 열기 권한을 영구 삭제할까요?"),
      nameOf(record) +
          QStringLiteral("의 보호파일(.qela)을 어디에서도 다시 열 수 없게 됩니다. 필요한 내용은 "
                         "먼저 일반 파일로 저장해 주세요.\n기기에 있는 파일 자체는 삭제되지 "
                         "않습니다."));
  card->setObjectName(QStringLiteral("unregisterDialog"));
  card->addTextButton(QStringLiteral("취소"), false);
  card->addFilledButton(QStringLiteral("영구 삭제"), true);
  const QVariant result = co_await navigator->showDialog(card);
  co_return result.isValid() && result.toBool();
}

}  // namespace qela::app
