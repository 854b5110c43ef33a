#include "qela/app/ui/navigator.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <optional>

namespace qela::app::ui {
namespace {

// Marks a page or dialog a navigator showed, for wasRouted.
constexpr const char* kRoutedProperty = "qelaRouted";

// A key that is still held down when a dialog appears belongs to what came before: the Enter
// that chose a file in a chooser goes on repeating on the field that takes the focus next, and
// each repeat would act there (a passphrase field submits, empty). Such a key's repeats and its
// release are kept from the dialog; a key pressed while the dialog is up works as usual, and so
// do its own repeats. X11 does not always flag a repeat: it may come as a release and a press
// with the same timestamp, which is how a repeat is told from a new press. Only the
// application sees every receiver inside a dialog, so the guard watches there.
class HeldKeyGuard final : public QObject {
 public:
  explicit HeldKeyGuard(QWidget* dialogOverlay) : QObject(dialogOverlay), m_overlay(dialogOverlay) {
    QCoreApplication::instance()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease &&
        type != QEvent::ShortcutOverride) {
      return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || (widget != m_overlay && !m_overlay->isAncestorOf(widget))) {
      return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    KeyState& state = m_keys[key->key()];
    bool keep = false;
    if (type == QEvent::KeyRelease) {
      state.lastRelease = key->timestamp();
      // A release of a key the dialog never saw go down ends a press made before it.
      keep = !state.pressedHere;
    } else {
      const bool repeat =
          key->isAutoRepeat() || (state.lastRelease && *state.lastRelease == key->timestamp());
      if (repeat) {
        keep = !state.pressedHere;
      } else if (type == QEvent::KeyPress) {
        state.pressedHere = true;
      }
    }
    // An accepted shortcut override only tells Qt that no shortcut takes the key.
    if (keep) event->accept();
    return keep;
  }

 private:
  struct KeyState {
    bool pressedHere = false;  // the press that this key's repeats belong to came in the dialog
    std::optional<quint64> lastRelease;
  };

  QWidget* m_overlay;  // the parent, so it outlives this guard
  QHash<int, KeyState> m_keys;
};

// The scrim behind a dialog, which also draws the dialog's card: a white ground with rounded
// corners under the dialog's own widgets. So a dialog is never drawn without its card, whatever
// it is named and whatever style sheet it carries.
class Scrim final : public QWidget {
 public:
  static constexpr qreal kCardRadius = 18;

  Scrim(QWidget* card, QWidget* parent) : QWidget(parent), m_card(card) {
    setObjectName(QStringLiteral("qelaScrim"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(20, 20, 24, 110));
    if (!m_card || m_card->parentWidget() != this || m_card->isHidden()) return;
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(m_card->geometry()), kCardRadius, kCardRadius);
    painter.fillPath(card, QColor(0xFF, 0xFF, 0xFF));
  }

 private:
  QPointer<QWidget> m_card;
};

}  // namespace

Navigator::Navigator(QWidget* parent) : QWidget(parent) {
  m_stack = new QStackedWidget(this);
  m_snackBar = new QLabel(this);
  m_snackBar->setObjectName(QStringLiteral("qelaSnackBar"));
  m_snackBar->setStyleSheet(
      QStringLiteral("#qelaSnackBar { background: #2A2B30; color: #FFFFFF; "
                     "border-radius: 8px; padding: 12px 18px; }"));
  m_snackBar->hide();
  m_snackTimer = new QTimer(this);
  m_snackTimer->setSingleShot(true);
  connect(m_snackTimer, &QTimer::timeout, this, [this] { m_snackBar->hide(); });
}

Navigator::~Navigator() {
  // Waiters resume with no value while the widgets they captured still exist.
  auto dialogs = std::exchange(m_dialogs, {});
  for (auto& route : dialogs) route.result.deliver({});
  auto pages = std::exchange(m_pages, {});
  for (auto& route : pages) route.result.deliver({});
}

Navigator* Navigator::of(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* nav = qobject_cast<Navigator*>(const_cast<QWidget*>(w))) return nav;
  }
  return nullptr;
}

bool Navigator::wasRouted(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (w->property(kRoutedProperty).toBool()) return true;
  }
  return false;
}

void Navigator::setFirstRoute(QWidget* page) {
  page->setProperty(kRoutedProperty, true);
  popToFirst();
  if (!m_pages.isEmpty()) discardPage(m_pages.takeFirst(), {});
  m_pages.append(Route{page, {}, nullptr, false, {}});
  m_stack->addWidget(page);
  m_stack->setCurrentWidget(page);
  updateInteractivity();
  Q_EMIT routesChanged();
}

QWidget* Navigator::firstRoute() const {
  return m_pages.isEmpty() ? nullptr : m_pages.first().widget.data();
}

QWidget* Navigator::currentPage() const {
  return m_pages.isEmpty() ? nullptr : m_pages.last().widget.data();
}

void Navigator::push(QWidget* page) {
  page->setProperty(kRoutedProperty, true);
  m_pages.append(Route{page, {}, nullptr, false, {}});
  m_stack->addWidget(page);
  m_stack->setCurrentWidget(page);
  updateInteractivity();
  Q_EMIT routesChanged();
}

QCoro::Task<QVariant> Navigator::pushForResult(QWidget* page) {
  push(page);
  const PendingResult result = m_pages.last().result;
  co_return co_await result.wait();
}

void Navigator::pop(QWidget* page, QVariant result) {
  if (m_pages.size() <= 1) return;
  qsizetype index = m_pages.size() - 1;
  if (page != nullptr) {
    index = -1;
    for (qsizetype i = 1; i < m_pages.size(); ++i) {
      if (m_pages[i].widget == page) index = i;
    }
    if (index < 0) return;
  }
  discardPage(m_pages.takeAt(index), std::move(result));
  if (QWidget* top = currentPage()) m_stack->setCurrentWidget(top);
  updateInteractivity();
  Q_EMIT routesChanged();
}

void Navigator::popToFirst() {
  const bool changed = !m_dialogs.isEmpty() || m_pages.size() > 1;
  while (!m_dialogs.isEmpty()) discardDialog(m_dialogs.takeLast(), {});
  while (m_pages.size() > 1) discardPage(m_pages.takeLast(), {});
  if (QWidget* first = firstRoute()) m_stack->setCurrentWidget(first);
  updateInteractivity();
  if (changed) Q_EMIT routesChanged();
}

void Navigator::back(QWidget* page) {
  for (qsizetype i = 1; i < m_pages.size(); ++i) {
    if (m_pages[i].widget != page) continue;
    if (m_pages[i].mayLeave && !m_pages[i].mayLeave()) return;
    pop(page);
    return;
  }
}

void Navigator::setBackGuard(QWidget* page, std::function<bool()> mayLeave) {
  for (Route& route : m_pages) {
    if (route.widget == page) route.mayLeave = std::move(mayLeave);
  }
}

QCoro::Task<QVariant> Navigator::showDialog(QWidget* card, bool dismissible) {
  card->setProperty(kRoutedProperty, true);
  auto* overlay = new Scrim(card, this);
  auto* layout = new QVBoxLayout(overlay);
  layout->addWidget(card, 0, Qt::AlignCenter);
  card->setObjectName(card->objectName().isEmpty() ? QStringLiteral("qelaDialog")
                                                   : card->objectName());
  overlay->installEventFilter(this);
  new HeldKeyGuard(overlay);
  m_dialogs.append(Route{card, {}, overlay, dismissible, {}, m_pages.size()});
  const PendingResult result = m_dialogs.last().result;
  layOutOverlays();
  overlay->show();
  overlay->raise();
  m_snackBar->raise();
  updateInteractivity();
  card->setFocus();
  Q_EMIT routesChanged();
  co_return co_await result.wait();
}

void Navigator::closeDialog(QWidget* card, QVariant result) {
  for (qsizetype i = 0; i < m_dialogs.size(); ++i) {
    if (m_dialogs[i].widget == card) {
      discardDialog(m_dialogs.takeAt(i), std::move(result));
      updateInteractivity();
      Q_EMIT routesChanged();
      return;
    }
  }
}

QWidget* Navigator::topDialog() const {
  return m_dialogs.isEmpty() ? nullptr : m_dialogs.last().widget.data();
}

void Navigator::showSnackBar(const QString& text, std::chrono::milliseconds duration) {
  m_snackBar->setText(text);
  m_snackBar->adjustSize();
  m_snackBar->move((width() - m_snackBar->width()) / 2, height() - m_snackBar->height() - 24);
  m_snackBar->show();
  m_snackBar->raise();
  m_snackTimer->start(duration);
}

void Navigator::hideSnackBar() {
  m_snackTimer->stop();
  m_snackBar->hide();
}

QString Navigator::snackBarText() const {
  return m_snackBar->isHidden() ? QString() : m_snackBar->text();
}

void Navigator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_stack->setGeometry(rect());
  layOutOverlays();
}

bool Navigator::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease && !m_dialogs.isEmpty()) {
    const Route& top = m_dialogs.last();
    if (watched == top.overlay && top.dismissible) {
      // A tap on the scrim itself, not on the card, dismisses the dialog.
      closeDialog(top.widget, {});
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void Navigator::updateInteractivity() {
  // Only the topmost route takes input; pages under a dialog keep their look but not the keys.
  // A dialog that a later page covers is out of sight while that page is shown.
  qsizetype topShown = -1;
  for (qsizetype i = 0; i < m_dialogs.size(); ++i) {
    const bool covered = m_dialogs[i].pageDepth < m_pages.size();
    m_dialogs[i].overlay->setVisible(!covered);
    if (!covered) topShown = i;
  }
  m_stack->setEnabled(topShown < 0);
  for (qsizetype i = 0; i < m_dialogs.size(); ++i) {
    m_dialogs[i].overlay->setEnabled(i == topShown);
  }
}

void Navigator::layOutOverlays() {
  for (const Route& route : m_dialogs) route.overlay->setGeometry(rect());
}

void Navigator::discardPage(Route route, QVariant result) {
  if (route.widget) {
    m_stack->removeWidget(route.widget);
    // Detached at once, so a page's own coroutines see it as no longer shown.
    route.widget->hide();
    route.widget->setParent(nullptr);
    route.widget->deleteLater();
  }
  route.result.deliver(std::move(result));
}

void Navigator::discardDialog(Route route, QVariant result) {
  route.overlay->hide();
  route.overlay->setParent(nullptr);
  route.overlay->deleteLater();
  route.result.deliver(std::move(result));
}

}  // namespace qela::app::ui
