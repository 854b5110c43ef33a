/*
 * Builds the signed-in view: an app bar and a tab bar above a stack with one body per tab. Bodies
 * and their reloadable lists come from builders in the AppContext. The stack, m_tabBodies and
 * m_lists share one index, so the order of kTabs, the cases in placeTab() and the two tab
 * constants have to agree. Tab changes go through onShellTabChanged(), which builds the vault tab
 * on its first visit and reloads the lists of the tab. The first show also starts a one-time path
 * sync followed by the passphrase offer.
 */
#include "qela/app/shell/main_shell.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/shell/mode_switch.h"
#include "qela/app/shell/not_available.h"
#include "qela/app/shell/settings_page.h"
#include "qela/app/shell/sign_out.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/still_shown.h"

Q_LOGGING_CATEGORY(lcShell, "qela.app.shell.main", QtWarningMsg)

namespace qela::app {
namespace {

struct TabInfo {
  ui::Icon icon;
  const char* label;
};

// In stack order. A label also serves as the title of the page shown when its tab has no builder.
constexpr TabInfo kTabs[MainShell::kTabCount] = {
    {ui::Icon::files, "파일 보호"},
    {ui::Icon::key, "비밀번호"},
    {ui::Icon::history, "기록"},
    {ui::Icon::devices, "내 기기"},
};

constexpr int kFilesTab = 0;
constexpr int kVaultTab = 1;

}  // namespace

MainShell::MainShell(AppContext& context, QWidget* parent) : QWidget(parent), m_context(context) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("qelaAppBar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(16, 6, 8, 6);
  row->setSpacing(8);
  row->addWidget(new ui::BrandMark(28, bar));
  auto* title = new QLabel(QStringLiteral("QELA"), bar);
  title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 18px;"));
  row->addWidget(title);
  row->addStretch(1);
  m_email = new QLabel(bar);
  m_email->setObjectName(QStringLiteral("shellEmail"));
  m_email->setTextFormat(Qt::PlainText);
  m_email->setMaximumWidth(280);
  const QString email =
      QString::fromStdString(m_context.prefs.getString("email").value_or(std::string()));
  // Shortened to the same 280 pixels as the label's maximum width; the tooltip keeps the full
  // text.
  m_email->setText(m_email->fontMetrics().elidedText(email, Qt::ElideRight, 280));
  m_email->setToolTip(email);
  row->addWidget(m_email);
  row->addWidget(new ui::AdaptiveActionButton(
      QStringLiteral("단독형으로 바꾸기"), ui::Icon::swap,
      [this] { switchAppMode(m_context, this, AppMode::standalone); }, 1.0, bar));
  row->addWidget(new ui::AdaptiveActionButton(
      QStringLiteral("계정"), ui::Icon::account,
      [this] {
        // Looked up at the click, because during construction the shell is not yet placed under a
        // navigator.
        if (auto* nav = ui::Navigator::of(this)) {
          nav->push(new SettingsPage(m_context));
        }
      },
      1.0, bar));
  row->addWidget(new ui::AdaptiveActionButton(
      QStringLiteral("로그아웃"), ui::Icon::logout, [this] { detach(signOut(), "sign-out"); }, 1.0,
      bar));
  row->addSpacing(8);
  column->addWidget(bar);

  m_tabBar = new QTabBar(this);
  m_tabBar->setExpanding(false);
  m_tabBar->setUsesScrollButtons(true);
  for (const TabInfo& tab : kTabs) {
    m_tabBar->addTab(ui::iconGlyph(tab.icon) + QStringLiteral("  ") + QString::fromUtf8(tab.label));
  }
  // Both signals are needed to catch clicks as well as changes by keyboard or code. One click can
  // raise both, and the second call stops because the tab is already selected. An index of -1
  // means a click beside the tabs or no current tab.
  connect(m_tabBar, &QTabBar::tabBarClicked, this, [this](int index) {
    if (index >= 0) onShellTabChanged(index);
  });
  connect(m_tabBar, &QTabBar::currentChanged, this, [this](int index) {
    if (index >= 0) onShellTabChanged(index);
  });
  column->addWidget(m_tabBar);

  if (m_context.pages.updateBanner) column->addWidget(m_context.pages.updateBanner(m_context));

  // Each index gets an empty widget first, so placeTab() can swap one body without moving the
  // others.
  m_bodies = new QStackedWidget(this);
  for (int i = 0; i < kTabCount; ++i) {
    // The vault tab is made on its first visit; until then its place stays empty.
    m_tabBodies[i] = new QWidget(m_bodies);
    m_bodies->addWidget(m_tabBodies[i]);
  }
  column->addWidget(m_bodies, 1);
  placeTab(0);
  placeTab(2);
  placeTab(3);
  m_bodies->setCurrentIndex(0);
}

// Gives null for an index outside the tabs, and the empty widget for a vault tab not visited yet.
QWidget* MainShell::tabBody(int index) const {
  return index >= 0 && index < kTabCount ? m_tabBodies[index] : nullptr;
}

// Swaps the widget at one index for the built tab. An unset builder and a builder that returns no
// body both end in a NotAvailablePage. The index must lie within the tabs, as it is used on the
// arrays unchecked.
void MainShell::placeTab(int index) {
  const TabBuilder* builder = nullptr;
  switch (index) {
    case 0:
      builder = &m_context.pages.filesTab;
      break;
    case 1:
      builder = &m_context.pages.vaultTab;
      break;
    case 2:
      builder = &m_context.pages.recordsTab;
      break;
    case 3:
      builder = &m_context.pages.devicesTab;
      break;
  }
  ShellTab tab;
  if (builder != nullptr && *builder) tab = (*builder)(m_context);
  if (tab.body == nullptr) tab.body = new NotAvailablePage(QString::fromUtf8(kTabs[index].label));
  QWidget* old = m_tabBodies[index];
  // The new body goes in before the old one leaves: at index 1 it pushes the old body to 2, and
  // the removal brings the later tabs back to 2 and 3.
  m_bodies->insertWidget(index, tab.body);
  m_bodies->removeWidget(old);
  old->deleteLater();
  m_tabBodies[index] = tab.body;
  m_lists[index] = std::move(tab.lists);
}

void MainShell::onShellTabChanged(int index) {
  if (index < 0 || index >= kTabCount || index == m_selected) return;
  // Stored before setCurrentIndex(), which emits currentChanged and enters this method again; that
  // inner call finds the index already selected and returns. For the same reason, choosing the
  // current tab again reloads nothing.
  m_selected = index;
  if (index == kVaultTab && !m_vaultVisited) {
    m_vaultVisited = true;
    placeTab(kVaultTab);
  }
  m_tabBar->setCurrentIndex(index);
  m_bodies->setCurrentIndex(index);
  reloadLists(index);
}

void MainShell::reloadLists(int index) {
  // Each list collapses repeated requests itself and logs nothing of its failures: they show
  // in its own banner.
  for (const ui::ListKey& key : m_lists[index]) detach(key->reloadList(), "list reload");
}

// Asks for the label's own hidden flag, not isVisible(), so the answer does not depend on whether
// the shell itself is on screen.
bool MainShell::showsEmail() const { return !m_email->isHidden(); }

void MainShell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The shell can be shown under another top-level window than before, so the resize filter moves
  // along with it.
  if (window() != m_watchedWindow) {
    if (m_watchedWindow) m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = window();
    m_watchedWindow->installEventFilter(this);
  }
  adaptToWindow();
  // A show event can come many times, but the first-frame work runs once per shell. The zero timer
  // lets the current event finish before it starts.
  if (!m_firstFrameDone) {
    m_firstFrameDone = true;
    QTimer::singleShot(0, this, [this] { detach(afterFirstFrame(), "shell first frame"); });
  }
}

// Only observes the resize; the event is passed on, so the window still handles it.
bool MainShell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_watchedWindow && event->type() == QEvent::Resize) adaptToWindow();
  return QWidget::eventFilter(watched, event);
}

// Measures the window rather than the shell, which is why resizes are watched there.
void MainShell::adaptToWindow() { m_email->setVisible(window()->width() >= kEmailMinWindowWidth); }

// The order counts: the paths are synced before the files list reloads, and the passphrase offer
// comes last. If the sync throws, both later steps are skipped, and the failure goes only to the
// log.
ui::ScreenTask<> MainShell::afterFirstFrame() {
  if (!ui::StillShown(this)()) co_return;
  try {
    co_await m_context.openedFiles.syncLocalPaths();
    reloadLists(kFilesTab);
    co_await m_context.protectionKeys.offerProtectionPassphrase(this);
  } catch (const ApiError& e) {
    qCWarning(lcShell).noquote() << QStringLiteral("보호 암호 설정 여부를 확인하지 못했습니다: ") +
                                        e.code();
  } catch (const std::exception& e) {
    qCWarning(lcShell).noquote() << QStringLiteral("보호 암호 설정 여부를 확인하지 못했습니다: ") +
                                        QString::fromUtf8(e.what());
  }
}

ui::ScreenTask<> MainShell::signOut() {
  const bool signedOut = co_await confirmAndSignOut(
      m_context, this,
      {.title = QStringLiteral("로그아웃할까요?"),
       .text = QStringLiteral("열려 있는 보호파일을 닫고 임시 사본을 지웁니다. 다시 로그인하면 "
                              "파일을 열 때 휴대폰 승인이 다시 필요합니다."),
       .confirmLabel = QStringLiteral("로그아웃")});
  // A sign-out that was not carried out leaves the router alone.
  if (signedOut) recheckHomeRouter(this);
}

}  // namespace qela::app
