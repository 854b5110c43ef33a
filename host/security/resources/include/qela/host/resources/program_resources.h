#pragma once
// The program's two data resources, embedded when it was built from the files named by the
// build options QELA_SCR_TRUST_ROOTS_FILE and QELA_SCR_ACTION_POLICY_FILE. Both are empty in a
// program built without them; then no binding can form. Nothing here reads the environment:
// tests hand their own resources to the objects that use them.

#include <cstddef>
#include <string_view>

namespace qela::host {

inline constexpr std::size_t kProgramResourceMax = 65536;

// UTF-8 JSON text of the trust roots; empty when the program carries none.
std::string_view programTrustRoots() noexcept;
// UTF-8 JSON text of the action policy; empty when the program carries none.
std::string_view programActionPolicy() noexcept;

}  // namespace qela::host
