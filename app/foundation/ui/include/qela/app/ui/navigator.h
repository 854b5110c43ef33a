#pragma once
// The one navigator of the main window: a stack of pages and, above it, dialogs shown as modal
// overlays inside the window. Everything the user can reach lies inside it, so whatever covers
// the navigator (the app-lock overlay) covers every page and dialog. Results of pushed pages and
// dialogs are awaited, never run in a nested event loop; a route that is closed without a result
// (popped to the first route, tapped outside, torn down) yields an invalid QVariant.

#include <qcoro/qcorotask.h>

#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <chrono>
#include <functional>

#include "qela/app/ui/pending_result.h"

class QLabel;
class QStackedWidget;
class QTimer;

namespace qela::app::ui {

class Navigator final : public QWidget {
  Q_OBJECT

 public:
  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  // The navigator that holds a widget (a page, a dialog or anything inside them), or none.
  static Navigator* of(const QWidget* widget);
  // Whether the widget, or a widget it lies in, was ever shown by a navigator as a page or a
  // dialog: such a widget that no longer lies in one has been closed.
  static bool wasRouted(const QWidget* widget);

  // Replaces every route by this first page.
  void setFirstRoute(QWidget* page);
  QWidget* firstRoute() const;
  QWidget* currentPage() const;
  int pageCount() const { return static_cast<int>(m_pages.size()); }

  void push(QWidget* page);
  QCoro::Task<QVariant> pushForResult(QWidget* page);
  // Closes a pushed page (the top one when page is none) with its result.
  void pop(QWidget* page = nullptr, QVariant result = {});
  // Closes every pushed page and every dialog; their waiters get no value.
  void popToFirst();
  // The user's back action on a pushed page: closes it without a result unless its guard says
  // it must stay (a page in the middle of work that must not be cut off).
  void back(QWidget* page);
  // Sets or, with an empty function, clears the guard of a pushed page; the guard answers
  // whether the page may be left now.
  void setBackGuard(QWidget* page, std::function<bool()> mayLeave);

  // Shows a dialog card centred over a scrim. A tap on the scrim closes a dismissible dialog
  // without a value. A page pushed while the dialog is shown lies above it: the dialog is out
  // of sight until that page is closed.
  QCoro::Task<QVariant> showDialog(QWidget* card, bool dismissible = true);
  void closeDialog(QWidget* card, QVariant result = {});
  int dialogCount() const { return static_cast<int>(m_dialogs.size()); }
  QWidget* topDialog() const;

  void showSnackBar(const QString& text, std::chrono::milliseconds duration);
  // Takes a message bar down at once, before its time is up.
  void hideSnackBar();
  QString snackBarText() const;

 Q_SIGNALS:
  void routesChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Route {
    QPointer<QWidget> widget;
    PendingResult result;
    QWidget* overlay = nullptr;  // dialogs only
    bool dismissible = false;
    std::function<bool()> mayLeave{};  // pages only; empty: always
    qsizetype pageDepth = 0;           // dialogs only: the pages there were when it was shown
  };

  void updateInteractivity();
  void layOutOverlays();
  void discardPage(Route route, QVariant result);
  void discardDialog(Route route, QVariant result);

  QStackedWidget* m_stack;
  QList<Route> m_pages;
  QList<Route> m_dialogs;
  QLabel* m_snackBar;
  QTimer* m_snackTimer;
};

}  // namespace qela::app::ui
