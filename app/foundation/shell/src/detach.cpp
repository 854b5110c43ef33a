/*
 * Lets a caller start a coroutine without awaiting it, and turns a std::exception that escapes it
 * into a logged warning carrying the caller's label.
 */
#include "qela/app/shell/detach.h"

#include <QLoggingCategory>
#include <exception>

Q_LOGGING_CATEGORY(lcDetach, "qela.app.shell.tasks", QtWarningMsg)

namespace qela::app {
namespace {

QCoro::Task<> runLogged(QCoro::Task<> task, const char* what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    qCWarning(lcDetach) << what << "failed:" << e.what();
  }
}

}  // namespace

void detach(QCoro::Task<> task, const char* what) { runLogged(std::move(task), what); }

}  // namespace qela::app
