/*
 * Shows the tab's sections for kept folders, leftover copies and open files, and wires their
 * buttons to the panel flows. The whole column is built anew from the manager's current lists
 * whenever the manager reports a change or the busy state changes, so there is no section to
 * update in place. Button callbacks start coroutines and detach them, since a click cannot wait
 * for the result. The manager is held by reference and must outlive this widget.
 */
#include "qela/app/panels/protected_file_panels.h"

#include <QStringList>
#include <QVBoxLayout>

#include "qela/app/shell/detach.h"
#include "qela/app/ui/components.h"

namespace qela::app::ui {

ProtectedFilePanels::ProtectedFilePanels(OpenedFileManager& files, PanelTab tab,
                                         ProtectedPanelActions actions, QWidget* parent)
    : QWidget(parent), m_files(files), m_tab(std::move(tab)), m_actions(std::move(actions)) {
  m_column = new QVBoxLayout(this);
  m_column->setContentsMargins(0, 0, 0, 0);
  connect(&m_files, &OpenedFileManager::changed, this, [this] { rebuild(); });
  rebuild();
}

void ProtectedFilePanels::setTabBusy(bool busy) {
  // An unchanged value skips the rebuild, which would replace the sections for nothing.
  if (busy == m_tabBusy) return;
  m_tabBusy = busy;
  rebuild();
}

void ProtectedFilePanels::rebuild() {
  // A notification may come from inside a button's own click (a close marks its file closing
  // at once): the old sections go when control is back in the event loop.
  if (m_sections) {
    // Hidden first because deleteLater leaves the widget alive until the event loop runs, and
    // removing it from the layout does not hide it.
    m_sections->hide();
    m_column->removeWidget(m_sections);
    m_sections->deleteLater();
  }
  // These point into the old sections, so they are cleared before the rebuild; each stays null
  // when its list turns out empty.
  m_notice = nullptr;
  m_recovery = nullptr;
  m_open = nullptr;
  auto* sections = new QWidget(this);
  auto* column = new QVBoxLayout(sections);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  const std::vector<std::string>& unresolved = m_files.unresolvedFolders();
  if (!unresolved.empty()) {
    QStringList paths;
    for (const std::string& path : unresolved) paths << QString::fromStdString(path);
    m_notice = new NoticeCard(QString::fromUtf8(kUnresolvedNotice) + paths.join(QLatin1Char('\n')),
                              QString(), QelaTone::warning, std::nullopt, nullptr, sections);
    column->addWidget(m_notice);
  }

  const std::vector<RecoverableCopy>& records = m_files.recoverableRecords();
  if (!records.empty()) {
    RecoveryActions recovery;
    // The flow takes its arguments by value, so it does not depend on the panel that a later
    // rebuild deletes.
    recovery.saveAsPlainFile = [this](const RecoverableCopy& record) {
      detach(saveAsPlainFile(m_tab, record.documentPath, record.name), "plain copy");
    };
    recovery.discard = [this](const RecoverableCopy& record) {
      detach(discardLeftCopyFlow(m_tab, m_files, record), "discard left copy");
    };
    recovery.approveAndSave = [this](const RecoverableCopy& record) {
      detach(approve(record), "approve left copy");
    };
    m_recovery = new RecoveryPanel(records, busy(), std::move(recovery), sections);
    column->addWidget(m_recovery);
  }

  std::vector<OpenedFileEntry> opened;
  for (const OpenedFileSession& session : m_files.openedSessions()) {
    // A session whose file the manager no longer returns is skipped.
    if (auto file = m_files.openedFile(session.fileId.toStdString())) {
      opened.push_back(openedFileEntry(*file));
    }
  }
  if (!opened.empty()) {
    OpenFilesActions open;
    open.close = [this](const OpenedFileEntry& file) {
      // The button has no use for the outcome: closeFromPanel tells the user itself.
      detach(closeFromPanel(m_tab, m_files, file), "close from panel");
    };
    open.plainCopy = [this](const OpenedFileEntry& file) {
      detach(saveAsPlainFile(m_tab, file.copyPath, file.displayName.toStdString()), "plain copy");
    };
    open.openShared = [this](const OpenedFileEntry& file) {
      if (m_actions.openShared) app::detach(m_actions.openShared(file), "open shared file");
    };
    m_open = new OpenFilesPanel(opened, std::move(open), sections);
    column->addWidget(m_open);
  }
  m_sections = sections;
  m_column->addWidget(sections);
}

ScreenTask<> ProtectedFilePanels::approve(RecoverableCopy record) {
  if (busy() || !m_actions.approveAndSave) co_return;
  // Set before the rebuild, and lowered again on both the failing and the finishing path.
  m_approving = true;
  rebuild();
  // The action is taken into a local first, so the panels may go while the approval runs.
  auto action = m_actions.approveAndSave;
  auto reload = m_actions.reloadList;
  try {
    co_await action(std::move(record));
  } catch (...) {
    m_approving = false;
    rebuild();
    throw;
  }
  m_approving = false;
  rebuild();
  // Reached only after an approval that did not throw, as the catch block rethrows.
  if (reload) reload();
}

}  // namespace qela::app::ui
