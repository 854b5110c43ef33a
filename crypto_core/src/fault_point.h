#pragma once
// Named points between two steps of an operation, where the test copy of the library lets a test
// act (cancel a handle, clear an account) as another thread could at that moment, to reach the
// branches such a race takes. Only the test copy is compiled with QELA_SCR_FAULT_POINTS; in the
// shipped library a point is no code at all, and nothing there can install a hook.

#include <string_view>

namespace qela::scr::fault {

// The numbers are what the test copy's hook receives.
enum class Point : int {
  openKeyOpened = 1,    // v3Open: the released file key was opened with the session key
  openDecrypted = 2,    // v3Open: the body was decrypted, before its digest is compared
  openEditStored = 3,   // v3Open: the edit handle was stored (detail: its id)
  planStored = 4,       // prepare_approval: the plan was stored (detail: its id)
  writerSealed = 5,     // v3WriteBeginSerial: the body and the file key were sealed
  candidateStored = 6,  // v3WriteBeginSerial: the candidate was stored (detail: its id)
};

#ifdef QELA_SCR_FAULT_POINTS
void reach(Point point, std::string_view detail) noexcept;
#define QELA_SCR_FAULT_POINT(point, detail) ::qela::scr::fault::reach((point), (detail))
#else
#define QELA_SCR_FAULT_POINT(point, detail) static_cast<void>(0)
#endif

}  // namespace qela::scr::fault
