/*
 * Builds the view tree and reshapes it when the mode changes. AppRoot keeps one navigator for its
 * whole life and puts the app-lock gate around it or takes it away; AppModeGate, the navigator's
 * first route, replaces its content. Both listen to the same modeChanged signal.
 */
#include "qela/app/shell/app_root.h"

#include <QVBoxLayout>

#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/shell/mode_choice_page.h"
#include "qela/app/shell/not_available.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {

AppModeGate::AppModeGate(AppContext& context, QWidget* parent)
    : QWidget(parent), m_context(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  connect(&m_context.modeStore, &AppModeStore::modeChanged, this, [this] { rebuild(); });
  rebuild();
}

// Runs on every modeChanged, even for an unchanged mode, so the content is always made anew and
// state held in the old widgets is lost.
void AppModeGate::rebuild() {
  if (m_content != nullptr) {
    // Detached at once: the replaced screen's coroutines find themselves no longer shown.
    m_content->hide();
    m_content->setParent(nullptr);
    // Deferred, because the signal may come from code still running inside the old content, such
    // as the mode choice page confirming a choice.
    m_content->deleteLater();
  }
  const auto mode = m_context.modeStore.mode();
  if (!mode) {
    m_content = new ModeChoicePage(m_context.modeStore);
  } else {
    switch (*mode) {
      case AppMode::standalone:
        m_content = m_context.pages.standalonePage ? m_context.pages.standalonePage(m_context)
                                                   : new NotAvailablePage(QStringLiteral("단독형"));
        break;
      case AppMode::server: {
        auto* router = new HomeRouter(m_context);
        m_content =
            m_context.pages.updateGate ? m_context.pages.updateGate(m_context, router) : router;
        break;
      }
    }
  }
  // The content was made without a parent; adding it to the layout makes this gate its parent and
  // owner.
  layout()->addWidget(m_content);
}

AppRoot::AppRoot(AppContext& context, QWidget* parent) : QWidget(parent), m_context(context) {
  setWindowTitle(QStringLiteral("QELA"));
  setStyleSheet(ui::appStyleSheet());
  setMinimumSize(kMinimumSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_navigator = new ui::Navigator(this);
  m_gate = new AppModeGate(m_context);
  m_navigator->setFirstRoute(m_gate);
  // Connected after the gate's own connection, and Qt calls slots in connection order, so the gate
  // has already replaced its content when this rebuild runs.
  connect(&m_context.modeStore, &AppModeStore::modeChanged, this, [this] { rebuild(); });
  rebuild();
}

// An unset mode also counts as locked when a lock gate factory exists, since only standalone is
// exempt. Going from no mode to server therefore keeps the gate, while going to standalone removes
// it.
void AppRoot::rebuild() {
  // The navigator itself survives; only the app-lock gate around it comes and goes.
  const bool locked = m_context.modeStore.mode() != AppMode::standalone &&
                      static_cast<bool>(m_context.pages.appLockGate);
  // A gate already in place keeps its state (its lock) across changes that keep it.
  if (m_built && locked == static_cast<bool>(m_lockGate)) return;
  // Needed for the first run: in standalone mode, "not locked" already equals "no gate", and
  // without this flag the navigator would never reach the layout.
  m_built = true;
  // Taken back before the old gate is deleted; as a child of that gate, the navigator would be
  // destroyed with it.
  m_navigator->setParent(this);
  if (m_lockGate) {
    m_lockGate->hide();
    m_lockGate->deleteLater();
  }
  QWidget* top = m_navigator;
  if (locked) {
    m_lockGate = m_context.pages.appLockGate(m_context, m_navigator);
    top = m_lockGate;
  }
  layout()->addWidget(top);
  // setParent() hides a widget, so the navigator has to be shown again, also when it sits inside a
  // gate.
  m_navigator->show();
  top->show();
}

}  // namespace qela::app
