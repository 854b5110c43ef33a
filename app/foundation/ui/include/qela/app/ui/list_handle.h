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
  // The list binds itself with its own address; a later list bound to the same key replaces it,
  // and the earlier one's unbind then leaves the later one bound.
  void bind(std::function<QCoro::Task<>()> reload, const void* owner = nullptr) {
    m_reload = std::move(reload);
    m_owner = owner;
  }
  void unbind(const void* owner = nullptr) {
    if (owner != m_owner) return;
    m_reload = {};
    m_owner = nullptr;
  }
  bool isBound() const { return static_cast<bool>(m_reload); }

 private:
  std::function<QCoro::Task<>()> m_reload;
  const void* m_owner = nullptr;
};

using ListKey = std::shared_ptr<ListHandle>;

inline ListKey makeListKey() { return std::make_shared<ListHandle>(); }

}  // namespace qela::app::ui
