#pragma once
// PairingOperations: what the pairing channel runs. The protocol engine implements it; the
// channel handler checks key sets and kinds first, so every operation receives only arguments
// of the right shape. Ceremony operations answer one JSON document; the others answer records
// from which the handler builds its maps directly.

#include <cstdint>
#include <string>
#include <vector>

#include "qela/host/channels/scr_error.h"
#include "qela/result.h"
#include "qela/secret_bytes.h"

namespace qela::host {

using Bytes = std::vector<std::uint8_t>;

struct BindingStatus {
  bool bound = false;
  std::string accountRef;  // the three texts are set only when bound
  std::string userId;
  std::string deviceId;
};

struct RestoreStart {
  std::string accountRef;
  std::string checkpointNonce;
  std::int64_t expiresMs = 0;
};

struct AuthProof {
  std::string challengeId;
  std::string proof;
};

class PairingOperations {
 public:
  virtual ~PairingOperations() = default;

  virtual BindingStatus bindingStatus() = 0;

  virtual Result<std::string, ScrError> prepareCeremonyIdentity(const Bytes& candidate) = 0;
  virtual Result<std::string, ScrError> beginInitialCeremony(const Bytes& preparation) = 0;
  virtual Result<std::string, ScrError> signInitialCeremony(const Bytes& originalCeremony) = 0;
  virtual Result<std::string, ScrError> signFrozenInitialCeremony() = 0;
  virtual Result<std::string, ScrError> frozenCeremonyStatus() = 0;
  virtual Result<std::string, ScrError> beginConfirmation() = 0;
  virtual Result<std::string, ScrError> freezePreparedAudit(const Bytes& prepared,
                                                            const Bytes& evidence) = 0;
  // `confirmation` is null when the call had none.
  virtual Result<std::string, ScrError> completeInitialCeremony(const Bytes& evidence,
                                                                const Bytes& witness,
                                                                const Bytes* confirmation) = 0;
  virtual Result<std::string, ScrError> completeAbortCeremony(const Bytes& abortReceipt) = 0;
  virtual Result<std::string, ScrError> completeLockCeremony(const Bytes& evidence,
                                                             const Bytes& witness,
                                                             const Bytes& confirmation) = 0;

  virtual Result<RestoreStart, ScrError> beginRestore(const std::string& accountRef) = 0;
  virtual Result<BindingStatus, ScrError> finishRestore(const Bytes& checkpointReceipt) = 0;
  // The credential is the operation's own copy; it is wiped when the operation ends.
  virtual Result<AuthProof, ScrError> signAuthChallenge(const Bytes& payloadBytes,
                                                        SecretBytes credential) = 0;
};

}  // namespace qela::host
