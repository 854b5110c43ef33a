/*
 * Shows one of two file views at a time under a segmented control. A press on a segment and a call
 * from code both go through chooseSegment, which moves the flag, the control and the stack
 * together and then reloads the list now in front. The list keys are made in filesTab and go both
 * to the views and to the shell, so either side can reload the same lists.
 */
#include "qela/app/tabs/files_tab_switcher.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/tabs/protected_files_tab.h"
#include "qela/app/tabs/received_files_tab.h"
#include "qela/app/ui/form_controls.h"

namespace qela::app {

FilesTabSwitcher::FilesTabSwitcher(FilesTabServices& services, ui::ListKey ownList,
                                   ui::ListKey receivedList, QWidget* parent)
    : QWidget(parent),
      m_services(services),
      m_ownList(std::move(ownList)),
      m_receivedList(std::move(receivedList)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 12, 0, 0);
  column->setSpacing(12);

  m_segments = new QWidget(this);
  auto* segments = new QHBoxLayout(m_segments);
  segments->setContentsMargins(20, 0, 20, 0);
  segments->setSpacing(0);
  m_choice = new ui::SegmentedChoice(
      {QStringLiteral("내 파일"), QStringLiteral("받은 파일")},
      [this](int index) { chooseSegment(index == 1); }, m_segments);
  m_choice->segment(0)->setObjectName(QStringLiteral("ownSegment"));
  m_choice->segment(1)->setObjectName(QStringLiteral("receivedSegment"));
  segments->addWidget(m_choice);
  segments->addStretch(1);
  column->addWidget(m_segments);

  m_views = new QStackedWidget(this);
  m_own = new ProtectedFilesTab(m_services, m_ownList, m_views);
  m_views->addWidget(m_own);
  column->addWidget(m_views, 1);
}

QPushButton* FilesTabSwitcher::segment(bool received) const {
  return m_choice->segment(received ? 1 : 0);
}

void FilesTabSwitcher::chooseSegment(bool received) {
  m_showingReceived = received;
  m_choice->setCurrent(received ? 1 : 0);
  // The view must be in the stack before setCurrentWidget below, which only accepts a widget
  // already added.
  if (received && m_received == nullptr) {
    m_received = new ReceivedFilesTab(m_services, m_receivedList, m_views);
    m_views->addWidget(m_received);
  }
  // The two views are unrelated types, so the cast gives both branches a common one.
  m_views->setCurrentWidget(received ? static_cast<QWidget*>(m_received) : m_own);
  // Runs on each choice, even of the segment already shown. The reload is not awaited, so the
  // switch shows at once.
  detach((received ? m_receivedList : m_ownList)->reloadList(), "files tab reload");
}

void FilesTabSwitcher::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // On a narrow window the control takes the whole width; otherwise its natural one.
  const bool stretch = event->size().width() < kStretchBelow;
  // The cast relies on the constructor giving m_segments a QHBoxLayout. Its item 0 is the control
  // and item 1 the empty stretch: at a width of 559 the control gets the space, at 560 the stretch
  // does.
  auto* segments = static_cast<QHBoxLayout*>(m_segments->layout());
  segments->setStretch(0, stretch ? 1 : 0);
  segments->setStretch(1, stretch ? 0 : 1);
}

ShellTab filesTab(FilesTabServices& services) {
  ui::ListKey own = ui::makeListKey();
  ui::ListKey received = ui::makeListKey();
  return ShellTab{new FilesTabSwitcher(services, own, received), {own, received}};
}

}  // namespace qela::app
