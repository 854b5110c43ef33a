#include "qela/app/tabs/files_tab_switcher.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/tabs/protected_files_tab.h"
#include "qela/app/tabs/received_files_tab.h"

namespace qela::app {
namespace {

QPushButton* segmentButton(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setCheckable(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral(
      "QPushButton { border: 1px solid #D6D3CC; padding: 6px 18px; background: white; }"
      "QPushButton:checked { background: #17171B; color: white; font-weight: 600; }"));
  return b;
}

}  // namespace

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
  m_ownSegment = segmentButton(QStringLiteral("내 파일"), "ownSegment", m_segments);
  m_receivedSegment = segmentButton(QStringLiteral("받은 파일"), "receivedSegment", m_segments);
  auto* group = new QButtonGroup(this);
  group->setExclusive(true);
  group->addButton(m_ownSegment);
  group->addButton(m_receivedSegment);
  m_ownSegment->setChecked(true);
  segments->addWidget(m_ownSegment);
  segments->addWidget(m_receivedSegment);
  segments->addStretch(1);
  column->addWidget(m_segments);
  connect(m_ownSegment, &QPushButton::clicked, this, [this] { chooseSegment(false); });
  connect(m_receivedSegment, &QPushButton::clicked, this, [this] { chooseSegment(true); });

  m_views = new QStackedWidget(this);
  m_own = new ProtectedFilesTab(m_services, m_ownList, m_views);
  m_views->addWidget(m_own);
  column->addWidget(m_views, 1);
}

QPushButton* FilesTabSwitcher::segment(bool received) const {
  return received ? m_receivedSegment : m_ownSegment;
}

void FilesTabSwitcher::chooseSegment(bool received) {
  m_showingReceived = received;
  segment(received)->setChecked(true);
  if (received && m_received == nullptr) {
    m_received = new ReceivedFilesTab(m_services, m_receivedList, m_views);
    m_views->addWidget(m_received);
  }
  m_views->setCurrentWidget(received ? static_cast<QWidget*>(m_received) : m_own);
  detach((received ? m_receivedList : m_ownList)->reloadList(), "files tab reload");
}

void FilesTabSwitcher::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // On a narrow window the control takes the whole width; otherwise its natural one.
  const bool stretch = event->size().width() < kStretchBelow;
  auto* segments = static_cast<QHBoxLayout*>(m_segments->layout());
  segments->setStretch(0, stretch ? 1 : 0);
  segments->setStretch(1, stretch ? 1 : 0);
  segments->setStretch(2, stretch ? 0 : 1);
}

ShellTab filesTab(FilesTabServices& services) {
  ui::ListKey own = ui::makeListKey();
  ui::ListKey received = ui::makeListKey();
  return ShellTab{new FilesTabSwitcher(services, own, received), {own, received}};
}

}  // namespace qela::app
