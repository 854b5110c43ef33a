#pragma once
// Waits for a task at most for a bound. The task is not cancelled when the bound passes: it
// runs on, and whatever it later yields or throws is dropped.

#include <qcoro/qcorotask.h>

#include <chrono>

namespace qela::app {

// True when the task ended (successfully or with an error) within the bound.
QCoro::Task<bool> awaitWithin(QCoro::Task<> task, std::chrono::milliseconds bound);

}  // namespace qela::app
