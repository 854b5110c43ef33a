#pragma once
// Test builds record the window's creation, cancellation and teardown steps in order; in the
// program every step marker compiles to nothing.

#ifdef QELA_HOST_TRACE
#include <string>
#include <vector>

namespace qela::host::trace {
std::vector<std::string>& steps();
}  // namespace qela::host::trace

#define QELA_TRACE_STEP(step) ::qela::host::trace::steps().emplace_back(step)
#else
#define QELA_TRACE_STEP(step) static_cast<void>(0)
#endif
