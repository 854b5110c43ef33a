#pragma once
// Result<T, E>: a value or an error kind, the error model of the crypto core and the native
// host. Error kinds are enums; no user text travels in a Result.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qela {

template <typename E>
struct Err {
  E kind;
};

template <typename E>
Err(E) -> Err<E>;

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Err<E> e) : m_v(std::in_place_index<1>, e.kind) {}           // NOLINT: implicit

  bool ok() const noexcept { return m_v.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(m_v);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(m_v);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(m_v));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E error() const {
    assert(!ok());
    return std::get<1>(m_v);
  }

 private:
  std::variant<T, E> m_v;
};

// Result of an operation that yields nothing on success.
template <typename E>
class [[nodiscard]] Status {
 public:
  // A constructor with a body, not a defaulted one: for an error type with a private defaulted
  // constructor (the crypto core's), GCC 12 at -O2 drops the empty state of a Status
  // value-initialized as `{}`, and a success reads as a failure (lifetime dead-store elimination).
  Status() noexcept {}
  Status(Err<E> e) : m_error(e.kind) {}  // NOLINT: implicit

  static Status success() { return Status(); }
  bool ok() const noexcept { return !m_error.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  E error() const {
    assert(!ok());
    return *m_error;
  }

 private:
  std::optional<E> m_error;
};

}  // namespace qela

// Propagates the error of a Result or Status expression out of the enclosing function.
#define QELA_TRY(expr)                                              \
  do {                                                              \
    auto&& qela_try_r_ = (expr);                                    \
    if (!qela_try_r_.ok()) return ::qela::Err{qela_try_r_.error()}; \
  } while (false)

// Binds the value of a Result expression to `var`, or returns its error.
#define QELA_TRY_ASSIGN(var, expr)                                    \
  auto var##_result_ = (expr);                                        \
  if (!var##_result_.ok()) return ::qela::Err{var##_result_.error()}; \
  auto var = std::move(var##_result_).value()
