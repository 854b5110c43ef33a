#pragma once
// Starts a task that nobody awaits; a failure is logged with what the task was.

#include <qcoro/qcorotask.h>

namespace qela::app {

void detach(QCoro::Task<> task, const char* what);

}  // namespace qela::app
