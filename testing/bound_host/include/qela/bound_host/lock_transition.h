#pragma once
// A lock transition of a forged account whose PC is a real key store (tests only): the
// evidence kit's LOCKDOWN or LOCKDOWN_CLEAR from the account's pin, with the PC's key hashes in
// the body and the PC's authorisation signed by the key store, and the audit entry the service
// prepares for it.

#include <string>

#include "qela/evidence/forge.h"
#include "qela/host/keys/scr_key_store.h"

namespace qela::host::testkit {

struct LockTransition {
  evidence::Transition t;
  // Its tweaks refer to the account and the key store, which must outlive any rebuild.
  evidence::TransitionSpec spec;
  evidence::Json auditEntry;
};

// Made at the account's `nowMs`, with a confirmation; the account becomes the key store's
// current one. Throws std::runtime_error when the key store has no keys for it or does not sign.
LockTransition pcSignedLockTransition(evidence::Account& account, ScrKeyStore& keys,
                                      const std::string& purpose);

}  // namespace qela::host::testkit
