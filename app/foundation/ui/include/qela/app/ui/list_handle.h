#pragma once
// The key of a list view: whoever holds it (the main shell, the list's own screen) asks the
// list to load its rows again. A list binds itself while it exists; asking while none is bound
// does nothing, so a key may outlive its list.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace qela::app::ui {

class ListHandle {
 public:
  // Awaits the list's reload; completes at once when no list is bound.
  QCoro::Task<> reloadList();
  void bind(std::function<QCoro::Task<>()> reload) { m_reload = std::move(reload); }
  void unbind() { m_reload = {}; }
  bool isBound() const { return static_cast<bool>(m_reload); }

 private:
  std::function<QCoro::Task<>()> m_reload;
};

using ListKey = std::shared_ptr<ListHandle>;

inline ListKey makeListKey() { return std::make_shared<ListHandle>(); }

}  // namespace qela::app::ui
