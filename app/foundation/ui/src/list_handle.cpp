#include "qela/app/ui/list_handle.h"

namespace qela::app::ui {

QCoro::Task<> ListHandle::reloadList() {
  if (!m_reload) co_return;
  // A copy: the list may unbind (go away) while its reload waits.
  const std::function<QCoro::Task<>()> reload = m_reload;
  co_await reload();
}

}  // namespace qela::app::ui
