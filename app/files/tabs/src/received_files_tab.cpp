/*
 * Shows the files others have shared with the user, with the conditions of each share, and lets
 * them be imported, opened and closed. The list's loader fetches the shares and notes in
 * m_hasEntries whether there were any, which picks the form of the header. m_busyEntry is the
 * tab's lock: a flow sets it, redraw() spreads it to the buttons, and the flow clears it at its
 * end. Changes in the opened-file manager also lead to redraw(), which refreshes the rows and
 * rebuilds the panel of open received copies.
 */
#include "qela/app/tabs/received_files_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "qela/app/file_list/file_list_view.h"
#include "qela/app/panels/file_row.h"
#include "qela/app/panels/open_files_panel.h"
#include "qela/app/services/json_text.h"
#include "qela/app/services/service_numbers.h"
#include "qela/app/share/share_service.h"
#include "qela/app/shell/detach.h"
#include "qela/app/tabs/import_protected_file.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/navigator.h"
#include "tab_look.h"

namespace qela::app {
namespace {

// Used by both the how-to card and the short line, of which only one is shown at a time.
const QString kHowToLine = QStringLiteral(
    "보낸 사람에게 .qela 파일과 공유 코드를 받아 주세요. 승인된 기기에서 열 수 있습니다.");

std::optional<double> numberOf(const FileRow& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

QPushButton* importButtonFor(const QString& text, const char* name, QWidget* parent) {
  QPushButton* b =
      ui::outlinedButton(ui::iconGlyph(ui::Icon::files) + QStringLiteral("  ") + text, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

}  // namespace

// With max_opens 5 and opens 2 the text says 3 are left. With opens at 7 the difference of -2 is
// clamped to 0, and a missing opens counts as 0, leaving 5. When no usable max_opens is found the
// share reads as unlimited. std::clamp needs an upper bound that is not below the lower one, hence
// the limit of 0 asked for in count(). The no-break space keeps number and word on one line.
QString remainingOpensText(const FileRow& share) {
  const auto count = [&share](const char* key) -> std::optional<qint64> {
    const auto it = share.find(key);
    if (it == share.end()) return std::nullopt;
    return wholeNumberWithin(*it, 0, kMaxShownCount);
  };
  const std::optional<qint64> max = count("max_opens");
  if (!max) return QStringLiteral("횟수 제한 없음");
  const qint64 left = std::clamp(*max - count("opens").value_or(0), qint64{0}, *max);
  return QString::number(left) + QStringLiteral("회\u00A0남음");
}

ReceivedFilesTab::ReceivedFilesTab(FilesTabServices& services, ui::ListKey listKey, QWidget* parent)
    : QWidget(parent), m_services(services) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  m_banner = new ui::ErrorBanner(
      {}, [this] { setError(std::nullopt); }, this);
  column->addWidget(m_banner);

  auto* header = new QWidget;
  auto* headerColumn = new QVBoxLayout(header);
  headerColumn->setContentsMargins(20, 8, 20, 12);

  // The how-to card, shown once a load found no share.
  auto* howToBody = new QWidget;
  auto* howToColumn = new QVBoxLayout(howToBody);
  howToColumn->setContentsMargins(0, 0, 0, 0);
  howToColumn->setSpacing(6);
  howToColumn->addWidget(ui::plainLabel(QStringLiteral("받은 파일 여는 방법"), howToBody,
                                        QStringLiteral("font-weight: bold;"), "howToTitle"));
  howToColumn->addWidget(ui::plainLabel(kHowToLine, howToBody, kSecondaryStyle, "howToText"));
  howToColumn->addWidget(
      ui::plainLabel(QStringLiteral("1. 받은 .qela 파일을 이 PC에 저장하고 아래에서 가져오세요."),
                     howToBody, {}, "howToStep1"));
  howToColumn->addWidget(
      ui::plainLabel(QStringLiteral("2. 목록에서 [열기]를 누르고 공유 코드를 입력하세요."),
                     howToBody, {}, "howToStep2"));
  m_howToImport = importButtonFor(QStringLiteral(".qela 가져오기"), "howToImportButton", howToBody);
  auto* howToButtonRow = new QHBoxLayout;
  howToButtonRow->addWidget(m_howToImport);
  howToButtonRow->addStretch(1);
  howToColumn->addLayout(howToButtonRow);
  m_howTo = new ui::Panel(howToBody, QMargins(16, 14, 16, 14), header);
  m_howTo->setObjectName(QStringLiteral("receivedFileHowTo"));
  headerColumn->addWidget(m_howTo);

  m_shortLine = new QWidget(header);
  auto* shortColumn = new QVBoxLayout(m_shortLine);
  shortColumn->setContentsMargins(0, 0, 0, 0);
  shortColumn->addWidget(ui::plainLabel(kHowToLine, m_shortLine, kSecondaryStyle, "shortLine"));
  m_shortImport =
      importButtonFor(QStringLiteral("보호 파일(.qela) 가져오기"), "importButton", m_shortLine);
  auto* shortButtonRow = new QHBoxLayout;
  shortButtonRow->addWidget(m_shortImport);
  shortButtonRow->addStretch(1);
  shortColumn->addLayout(shortButtonRow);
  headerColumn->addWidget(m_shortLine);
  // Holds the open-files panel, which rebuildPanel() takes out and replaces. The slot is empty
  // while no received copy is open.
  m_panelSlot = new QVBoxLayout;
  m_panelSlot->setContentsMargins(0, 12, 0, 0);
  headerColumn->addLayout(m_panelSlot);

  for (QPushButton* b : {m_howToImport, m_shortImport}) {
    connect(b, &QPushButton::clicked, this,
            [this] { detach(importFromReceivedTab(), "import received"); });
  }

  FileListOptions options;
  options.key = std::move(listKey);
  // Wraps the tab's ScreenTask in the QCoro::Task the loader returns; an exception passes through
  // to the list.
  options.loader = [this]() -> QCoro::Task<FileRows> { co_return co_await loadReceivedShares(); };
  options.rowBuilder = [this](const FileRow& row) { return shareRow(row); };
  options.emptyIcon = ui::Icon::inbox;
  options.emptyTitle = QStringLiteral("아직 받은 파일이 없습니다");
  options.emptyMessage =
      QStringLiteral("받은 .qela 파일을 가져오면 파일과 열람 조건이 여기에 나타납니다.");
  options.header = header;
  options.searchable = true;
  m_list = new FileListView(std::move(options), this);
  column->addWidget(m_list, 1);

  connect(&m_services.openedFiles, &OpenedFileManager::changed, this, [this] { redraw(); });
  // m_hasEntries is still unset here, so this puts up the short line. It has to follow the
  // creation of m_list, which rows() searches.
  redraw();
}

// isHidden() tells what setVisible() last asked for. isVisible() would also be false while the tab
// itself is off screen, and importButton() would then pick the wrong button.
bool ReceivedFilesTab::howToShown() const { return !m_howTo->isHidden(); }

QPushButton* ReceivedFilesTab::importButton() const {
  return howToShown() ? m_howToImport : m_shortImport;
}

ui::ScreenTask<FileRows> ReceivedFilesTab::loadReceivedShares() {
  FileRows shares = co_await listReceivedShares(m_services.api);
  // Set before the rows go back to the list, so the header changes with this load. If the listing
  // throws, the old value stands and the header stays as it was.
  m_hasEntries = !shares.empty();
  redraw();
  co_return shares;
}

QString ReceivedFilesTab::buttonLabel(const FileRow& share) const {
  const QString shareId = textOf(share, "share_id");
  const std::string fileId = textOf(share, "file_id").toStdString();
  const bool active = textOf(share, "status") == QLatin1String("ACTIVE");
  const LocalPaths paths = m_services.paths.loadLocalPaths();
  const auto path = paths.find(fileId);
  const bool missing = path == paths.end() || !LocalPathRegistry::fileExists(path->second);
  // The order of these checks is the rule. A busy share comes first, then an open copy, even if
  // the share is no longer ACTIVE or its file is gone. A missing file matters only for an ACTIVE
  // share; otherwise the status is shown, since fetching the file would not help.
  if (m_busyEntry && *m_busyEntry == shareId) return QStringLiteral("확인 중…");
  if (m_services.openedFiles.openedFile(fileId) != nullptr) return QStringLiteral("열린 파일 보기");
  if (active && missing) return QStringLiteral("파일 가져오기");
  if (!active) return shareStatusLabel(textOf(share, "status"));
  return QStringLiteral("열기");
}

// An open copy keeps the button usable after the share stopped being ACTIVE, matching the label
// that leads back to it. A busy entry locks all rows, not just its own.
bool ReceivedFilesTab::buttonEnabled(const FileRow& share) const {
  const bool active = textOf(share, "status") == QLatin1String("ACTIVE");
  const bool open =
      m_services.openedFiles.openedFile(textOf(share, "file_id").toStdString()) != nullptr;
  return (active || open) && !m_busyEntry.has_value();
}

QString ReceivedFilesTab::rowText(const FileRow& share) const {
  const LocalPaths paths = m_services.paths.loadLocalPaths();
  const auto path = paths.find(textOf(share, "file_id").toStdString());
  const bool missing = path == paths.end() || !LocalPathRegistry::fileExists(path->second);
  QString text = textOf(share, "owner_email") + QStringLiteral(" · ") +
                 formatFileSize(numberOf(share, "size")) + QStringLiteral("\n") +
                 formatShortDateTime(numberOf(share, "expires_at")) + QStringLiteral("까지 · ") +
                 remainingOpensText(share);
  // The two lines are independent. A known path whose file is gone gives both, an unknown path
  // only the first, and a file in its place only the second.
  if (missing) text += QStringLiteral("\n이 PC에 파일 없음");
  if (path != paths.end()) {
    text += QStringLiteral("\n마지막 위치: ") + QString::fromStdString(path->second);
  }
  return text;
}

// m_text is computed from m_tab and m_share, so both must be declared before it in the class:
// members are initialised in declaration order. The text is not refreshed by redraw(); a new one
// comes with a new row.
ReceivedShareRow::ReceivedShareRow(ReceivedFilesTab& tab, FileRow share, QWidget* parent)
    : QWidget(parent), m_tab(tab), m_share(std::move(share)), m_text(m_tab.rowText(m_share)) {
  setObjectName(QStringLiteral("receivedShareRow"));
  m_button = ui::tonalButton(QString(), this);
  m_button->setObjectName(QStringLiteral("openButton"));
  connect(m_button, &QPushButton::clicked, this,
          [this] { detach(m_tab.openReceivedShare(m_share), "open received"); });
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new ui::FileRow(textOf(m_share, "file_name"), m_text,
                                    ui::FileRow::actionRow({m_button}), nullptr, this));
  // Cards share the tallest one's height; the content stays at the top.
  column->addStretch(1);
  redraw();
}

void ReceivedShareRow::redraw() {
  m_button->setText(m_tab.buttonLabel(m_share));
  m_button->setEnabled(m_tab.buttonEnabled(m_share));
}

QWidget* ReceivedFilesTab::shareRow(const FileRow& share) {
  return new ReceivedShareRow(*this, share);
}

QList<ReceivedShareRow*> ReceivedFilesTab::rows() const {
  return m_list->findChildren<ReceivedShareRow*>();
}

void ReceivedFilesTab::rebuildPanel() {
  // A notification may come from inside the panel's own click: the old one goes when control
  // is back in the event loop.
  if (m_panel) {
    // deleteLater() leaves the old panel alive for a moment, so it is hidden and taken out of the
    // layout first, or it could show beside its successor. m_panel is cleared because the return
    // below may leave without a new panel.
    m_panel->hide();
    m_panelSlot->removeWidget(m_panel);
    m_panel->deleteLater();
    m_panel = nullptr;
  }
  std::vector<ui::OpenedFileEntry> received;
  // A session supplies the id for the lookup. Those whose file is not found, or is not a shared
  // one, are left out of the panel.
  for (const OpenedFileSession& session : m_services.openedFiles.openedSessions()) {
    const auto file = m_services.openedFiles.openedFile(session.fileId.toStdString());
    if (file && file->shared) received.push_back(ui::openedFileEntry(*file));
  }
  if (received.empty()) return;
  ui::OpenFilesActions actions;
  actions.close = [this](const ui::OpenedFileEntry& file) {
    detach(
        closeReceivedCopy(OpenedFileSession{QString::fromStdString(file.fileId), file.displayName}),
        "close received copy");
  };
  // A received copy is never saved as a plain file here.
  actions.plainCopy = [](const ui::OpenedFileEntry&) {};
  actions.openShared = [this](const ui::OpenedFileEntry& file) {
    if (!m_services.actions.openProtectedFile) return;
    OpenRequest request;
    request.record = FileRow{{"file_id", file.fileId}, {"name", file.displayName.toStdString()}};
    detach(m_services.actions.openProtectedFile(this, std::move(request)), "open received copy");
  };
  m_panel = new ui::OpenFilesPanel(received, std::move(actions));
  m_panelSlot->addWidget(m_panel);
}

void ReceivedFilesTab::redraw() {
  // Before the first load the short line stands; the card only once a load found nothing.
  const bool howTo = m_hasEntries.has_value() && !*m_hasEntries;
  m_howTo->setVisible(howTo);
  m_shortLine->setVisible(!howTo);
  for (QPushButton* b : {m_howToImport, m_shortImport}) b->setEnabled(!m_busyEntry.has_value());
  for (ReceivedShareRow* row : rows()) row->redraw();
  rebuildPanel();
}

void ReceivedFilesTab::setBusyEntry(std::optional<QString> entry) {
  m_busyEntry = std::move(entry);
  redraw();
}

void ReceivedFilesTab::setError(std::optional<QString> text) {
  m_errorText = std::move(text);
  m_banner->setMessage(m_errorText.value_or(QString()));
}

ui::ScreenTask<> ReceivedFilesTab::openReceivedShare(FileRow share) {
  if (m_busyEntry || !m_services.actions.openProtectedFile) co_return;
  setBusyEntry(textOf(share, "share_id"));
  OpenRequest request;
  // A missing field goes into the request as null instead of throwing.
  request.record = FileRow{{"file_id", share.value("file_id", Json())},
                           {"name", share.value("file_name", Json())},
                           {"shared_by", share.value("owner_email", Json())}};
  // The reload is inside the try as well, so a failure of either step still reaches the line that
  // clears the busy entry.
  try {
    co_await m_services.actions.openProtectedFile(this, std::move(request));
    co_await m_list->reloadList();
  } catch (const std::exception&) {
    // The opening reports its own failures.
  }
  setBusyEntry(std::nullopt);
}

ui::ScreenTask<> ReceivedFilesTab::importFromReceivedTab() {
  if (m_busyEntry) co_return;
  // The entry is set but names no share. Having a value is what locks the tab, so the import
  // blocks the rows and both import buttons without being tied to a particular file.
  setBusyEntry(QString());
  try {
    co_await importProtectedFile(this, m_services);
    co_await m_list->reloadList();
  } catch (const std::exception&) {
    // The import reports its own failures.
  }
  setBusyEntry(std::nullopt);
}

ui::ScreenTask<> ReceivedFilesTab::closeReceivedCopy(OpenedFileSession copy) {
  // Read before copy is moved away, because the failure branch looks the file up again by this id.
  const std::string fileId = copy.fileId.toStdString();
  const bool closed = co_await m_services.openedFiles.closeOpenedFileOnce(std::move(copy));
  if (closed) {
    setError(std::nullopt);
    if (ui::Navigator* nav = ui::Navigator::of(this)) {
      nav->showSnackBar(QStringLiteral("파일을 잠그고 임시 복사본을 지웠습니다."), kNoticeTime);
    }
  } else {
    // When the close did not succeed, the reason is taken from the manager's record of the file.
    // Without a record or a message the banner is cleared, so an older error does not pass for
    // this one.
    const auto file = m_services.openedFiles.openedFile(fileId);
    setError(file && file->message ? file->message : std::nullopt);
  }
}

}  // namespace qela::app
