#pragma once
// The state the file operations keep between channel calls: the one pending open request of
// this run and the edit sessions of approved openings. Both live in memory; an edit session is
// mirrored in its metadata file, except for its crypto-core edit handle and its deadlines.

#include <cstdint>
#include <string>

#include "qela/host/engine/scr_protocol_engine.h"
#include "qela/host/json/json_value.h"
#include "qela/host/state/scr_state.h"

namespace qela::host {

// An approval request begun and not yet finished; at most one per process.
struct PendingOpenRequest {
  BindingSnapshot snapshot;
  PendingFileRequest fileRequest;   // what the state store persists for it
  std::string path;                 // the container's final path
  std::string requestId;            // 32 lower-case hex characters
  std::string sessionHandle;        // the core's session handle
  std::string sessionEpk;           // the session's public key as the core gave it
  std::string signedAction;         // JSON of the signed action receipt
  std::string actionExpected;       // JSON of the ActionExpected it is verified with
  std::string checkpointNonce;      // base64url of 32 random bytes
  std::string editId;               // the edit resumed or recovered; empty for a fresh opening
  JsonValue inspection;             // {header, target, manifest} of the container
  std::uint64_t tickDeadline = 0;   // ticks (ms) before which it may be finished
  std::uint64_t expiresMs = 0;      // Unix ms before which it may be finished
  std::uint64_t generation = 0;     // the operations' generation when it began
  bool metadataCommitOnly = false;  // a save recovery: the approval re-commits metadata only
};

// One approved opening of a protected file whose plaintext copy is in the opened-copy folder.
struct EditSession {
  std::string id;                  // the edit id, 32 lower-case hex characters
  std::string account;             // the account reference it was opened under
  std::string path;                // the protected file's final path, compared byte for byte
  std::string name;                // the container's file name, also the copy's
  std::string target;              // JSON of the FileTarget of the revision it stands on
  std::string editHandle;          // the core's edit handle, or empty; never stored
  Bytes handlePin;                 // the pin the core holds the edit handle to; never stored
  std::string savedPlainHash;      // SHA-256 hex of the plaintext as last opened or saved
  std::string requestId;           // the approved request behind the opening or save recovery
  std::string candidate;           // the pending save's candidate container, or empty
  std::string backup;              // the backup of the revision the pending save replaces
  std::string sourceTarget;        // FileTarget JSON the pending save starts from, or empty
  std::string replacementTarget;   // FileTarget JSON the pending save produces, or empty
  std::uint64_t tickDeadline = 0;  // end of the edit authorization in ticks; 0 = none
  std::uint64_t expiresMs = 0;     // the same in Unix ms; 0 = none
  bool savePending = false;        // a save was prepared and is not yet confirmed
  bool confirmed = false;          // the last save was confirmed
};

}  // namespace qela::host
