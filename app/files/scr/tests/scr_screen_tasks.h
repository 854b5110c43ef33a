#pragma once
// The controller's operations are screen tasks; the shared test helpers drive QCoro tasks.
// Found by argument-dependent lookup wherever a test calls run or start on a screen task.

#include "qela/app/ui/screen_task.h"
#include "qela/testing/run_task.h"

namespace qela::app::ui {

template <typename T>
QCoro::Task<T> scrAsTask(ScreenTask<T> task) {
  co_return co_await std::move(task);
}
template <typename T>
T run(ScreenTask<T>&& task, int ms = 20000) {
  return qela::testing::run(scrAsTask(std::move(task)), ms);
}
template <typename T>
std::shared_ptr<qela::testing::Pending<T>> start(ScreenTask<T>&& task) {
  return qela::testing::start(scrAsTask(std::move(task)));
}

}  // namespace qela::app::ui
