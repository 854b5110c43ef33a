#pragma once
// Error model of the crypto core: every internal operation returns ScrResult<T> or ScrStatus,
// carrying an Error that names a kind and the kinds of the errors it wraps. No text, no detail:
// the C interface turns an Error into one result code and nothing else leaves the library.

#include <qela/result.h>

#include <cstdint>
#include <optional>

#include "qela_scr.h"

namespace qela::scr {

enum class ErrorKind : std::uint8_t { input, crypto, evidence, session, unsupported };

class Error {
 public:
  constexpr explicit Error(ErrorKind kind) noexcept : m_kind(kind), m_chain(bit(kind)) {}

  // A failure of none of the five kinds (a result that cannot be written, an allocation).
  static constexpr Error unclassified() noexcept { return Error(); }

  // A new error of `outer` kind whose cause is this error; the cause's kinds stay visible to is().
  constexpr Error wrappedAs(ErrorKind outer) const noexcept {
    Error e(outer);
    e.m_chain = static_cast<std::uint8_t>(e.m_chain | m_chain);
    return e;
  }

  // True when the error or any error in its cause chain is of `kind`.
  constexpr bool is(ErrorKind kind) const noexcept { return (m_chain & bit(kind)) != 0; }
  constexpr std::optional<ErrorKind> kind() const noexcept { return m_kind; }

 private:
  constexpr Error() noexcept = default;
  static constexpr std::uint8_t bit(ErrorKind k) noexcept {
    return static_cast<std::uint8_t>(1U << static_cast<unsigned>(k));
  }

  std::optional<ErrorKind> m_kind;
  std::uint8_t m_chain = 0;
};

inline constexpr Error errInput{ErrorKind::input};
inline constexpr Error errCrypto{ErrorKind::crypto};
inline constexpr Error errEvidence{ErrorKind::evidence};
inline constexpr Error errSession{ErrorKind::session};
inline constexpr Error errUnsupported{ErrorKind::unsupported};

template <typename T>
using ScrResult = qela::Result<T, Error>;
using ScrStatus = qela::Status<Error>;

// The C result code of an error. Input is tested first, then session, then unsupported suite,
// each also through the cause chain, so a wrapped session failure still reads as a session
// failure; everything else, crypto and evidence failures included, is SCR_ERR_CRYPTO.
constexpr int code(const Error& e) noexcept {
  if (e.is(ErrorKind::input)) return SCR_ERR_INPUT;
  if (e.is(ErrorKind::session)) return SCR_ERR_SESSION;
  if (e.is(ErrorKind::unsupported)) return SCR_ERR_UNSUPPORTED;
  return SCR_ERR_CRYPTO;
}

}  // namespace qela::scr
