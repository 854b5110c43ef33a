#include "qela/app/shell/bounded_wait.h"

#include <QTimer>
#include <memory>

#include "qela/app/ui/pending_result.h"

namespace qela::app {
namespace {

// Detached: the returned task is dropped at once and its frame ends with the task it awaits.
QCoro::Task<> deliverWhenDone(QCoro::Task<> task, ui::PendingResult done) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Ignored by contract: the caller only asks whether the step ended.
  }
  done.deliver(true);
}

}  // namespace

QCoro::Task<bool> awaitWithin(QCoro::Task<> task, std::chrono::milliseconds bound) {
  ui::PendingResult outcome;
  deliverWhenDone(std::move(task), outcome);
  ui::DeletedLater<QTimer> timer(new QTimer);
  timer->setSingleShot(true);
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(),
                   [outcome] { outcome.deliver(false); });
  timer->start(bound);
  const QVariant ended = co_await outcome.wait();
  co_return ended.toBool();
}

}  // namespace qela::app
