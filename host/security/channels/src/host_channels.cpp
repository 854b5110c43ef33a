/*
 * Answers method calls for three channels: capabilities, lifecycle and pairing. The pairing
 * handler checks argument keys and kinds before it looks at the engine, so malformed arguments
 * give SCR_INPUT with or without one. An engine failure keeps the engine's own code, while the
 * message is fixed per group: one text for the ceremony operations, another for the remaining
 * pairing calls. Results leave either as maps built here or as JSON text that jsonReply parses
 * into channel values. Cancelling goes through the host rather than the engine.
 */
#include "qela/host/channels/host_channels.h"

#include <optional>
#include <string>

#include "qela/host/channels/channel_arguments.h"

namespace qela::host {

using channels::ChannelBytes;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;

namespace {

// The identity keys are left out when nothing is bound, so an unbound reply is exactly {"bound":
// false} and not a map with empty texts.
ChannelValue bindingStatusMap(const BindingStatus& status) {
  ChannelMap map;
  map.emplace("bound", ChannelValue(status.bound));
  if (status.bound) {
    map.emplace("accountRef", ChannelValue(status.accountRef));
    map.emplace("userId", ChannelValue(status.userId));
    map.emplace("deviceId", ChannelValue(status.deviceId));
  }
  return ChannelValue(std::move(map));
}

MethodResult ceremonyInputError() { return errorReply(ScrError::input, kCeremonyMessage); }
MethodResult pairingInputError() { return errorReply(ScrError::input, kPairingMessage); }

// The ten ceremony methods: on any argument mismatch "SCR_INPUT" with the ceremony message;
// without an engine each fails as the engine does without trust roots.
std::optional<MethodResult> ceremonyCall(PairingOperations* engine, std::string_view method,
                                         const ChannelValue& args) {
  // Reached after the arguments have passed their checks, which keeps input errors ahead of the
  // missing-engine error. The ceremony code given to jsonReply applies to output that does not
  // parse; a failed operation reports its own code.
  auto run = [&](auto&& operation) -> MethodResult {
    if (engine == nullptr) return errorReply(ScrError::ceremony, kCeremonyMessage);
    return jsonReply(operation(*engine), ScrError::ceremony, kCeremonyMessage);
  };
  // Takes a pointer to a member function, so a method with one bytes argument needs just its key
  // and its operation. The bytes are borrowed from args, which stays alive because the operation
  // runs before this returns.
  auto oneBytes = [&](std::string_view key, auto operation) -> MethodResult {
    if (!hasExactKeys(args, {key})) return ceremonyInputError();
    const ChannelBytes* value = bytesArgumentOf(args, key);
    if (value == nullptr) return ceremonyInputError();
    return run([&](PairingOperations& e) { return (e.*operation)(*value); });
  };
  // The empty key list accepts a null argument as well as an empty map.
  auto none = [&](auto operation) -> MethodResult {
    if (!hasExactKeys(args, {})) return ceremonyInputError();
    return run([&](PairingOperations& e) { return (e.*operation)(); });
  };

  if (method == "prepareCeremonyIdentity") {
    return oneBytes("candidate", &PairingOperations::prepareCeremonyIdentity);
  }
  if (method == "beginInitialCeremony") {
    return oneBytes("preparation", &PairingOperations::beginInitialCeremony);
  }
  if (method == "signInitialCeremony") {
    return oneBytes("originalCeremony", &PairingOperations::signInitialCeremony);
  }
  if (method == "signFrozenInitialCeremony") {
    return none(&PairingOperations::signFrozenInitialCeremony);
  }
  if (method == "frozenCeremonyStatus") return none(&PairingOperations::frozenCeremonyStatus);
  if (method == "beginConfirmation") return none(&PairingOperations::beginConfirmation);
  if (method == "freezePreparedAudit") {
    if (!hasExactKeys(args, {"prepared", "evidence"})) return ceremonyInputError();
    const ChannelBytes* prepared = bytesArgumentOf(args, "prepared");
    const ChannelBytes* evidence = bytesArgumentOf(args, "evidence");
    if (prepared == nullptr || evidence == nullptr) return ceremonyInputError();
    return run([&](PairingOperations& e) { return e.freezePreparedAudit(*prepared, *evidence); });
  }
  if (method == "completeInitialCeremony") {
    // Both the two-key and the three-key form are valid. A missing confirmation and an explicit
    // null reach the engine alike, as a null pointer, whereas empty bytes arrive as a non-null
    // pointer to an empty buffer.
    const bool withoutConfirmation = hasExactKeys(args, {"evidence", "witness"});
    if (!withoutConfirmation && !hasExactKeys(args, {"evidence", "witness", "confirmation"})) {
      return ceremonyInputError();
    }
    const ChannelBytes* evidence = bytesArgumentOf(args, "evidence");
    const ChannelBytes* witness = bytesArgumentOf(args, "witness");
    if (evidence == nullptr || witness == nullptr) return ceremonyInputError();
    const ChannelBytes* confirmation = nullptr;
    if (!withoutConfirmation) {
      const ChannelValue* given = argumentOf(args, "confirmation");
      // The pointer can be used unchecked: without the two-key form, the three-key check has
      // already found "confirmation" in the map. A value that is neither null nor bytes is an
      // input error, not a missing confirmation.
      if (!given->isNull()) {
        confirmation = given->asBytes();
        if (confirmation == nullptr) return ceremonyInputError();
      }
    }
    return run([&](PairingOperations& e) {
      return e.completeInitialCeremony(*evidence, *witness, confirmation);
    });
  }
  if (method == "completeLockCeremony") {
    if (!hasExactKeys(args, {"evidence", "witness", "confirmation"})) return ceremonyInputError();
    const ChannelBytes* evidence = bytesArgumentOf(args, "evidence");
    const ChannelBytes* witness = bytesArgumentOf(args, "witness");
    const ChannelBytes* confirmation = bytesArgumentOf(args, "confirmation");
    if (evidence == nullptr || witness == nullptr || confirmation == nullptr) {
      return ceremonyInputError();
    }
    return run([&](PairingOperations& e) {
      return e.completeLockCeremony(*evidence, *witness, *confirmation);
    });
  }
  if (method == "completeAbortCeremony") {
    return oneBytes("abortReceipt", &PairingOperations::completeAbortCeremony);
  }
  // Empty means the name is no ceremony method, not that something failed; handlePairCall then
  // goes on to its remaining names.
  return std::nullopt;
}

}  // namespace

MethodResult errorReply(ScrError code, std::string_view message) {
  return MethodResult::error(std::string(errorCodeText(code)), std::string(message));
}

// Two failures are told apart: an operation that failed keeps its own code, while one that
// succeeded with text that is no JSON document, such as "{", gets ownCode. Conversion uses
// jsonToEncodable, so a signedActionBase64 member would stay text on this path.
MethodResult jsonReply(const Result<std::string, ScrError>& outcome, ScrError ownCode,
                       std::string_view message) {
  if (!outcome.ok()) return errorReply(outcome.error(), message);
  auto document = parseJson(outcome.value());
  if (!document) return errorReply(ownCode, message);
  return MethodResult::success(jsonToEncodable(*document));
}

MethodResult handleCapabilitiesCall(ChannelHost& host, std::string_view method,
                                    const ChannelValue& /*arguments*/) {
  if (method != "capabilities") return MethodResult::notImplemented();
  // Evaluated in this order: the key store first, then the crypto core.
  const bool hardware = host.tpmProviderHardware();
  const bool present = host.corePresent();
  ChannelMap map;
  map.emplace("tpmProviderHardware", ChannelValue(hardware));
  map.emplace("corePresent", ChannelValue(present));
  return MethodResult::success(ChannelValue(std::move(map)));
}

MethodResult handleLifecycleCall(ChannelHost& host, std::string_view method,
                                 const ChannelValue& /*arguments*/) {
  // Arguments are ignored here, while the pairing channel refuses the same two names unless the
  // argument is null or an empty map.
  if (method != "logout" && method != "cancel") return MethodResult::notImplemented();
  host.cancelOperations();
  return MethodResult::success();
}

MethodResult handlePairCall(ChannelHost& host, std::string_view method, const ChannelValue& args) {
  PairingOperations* engine = host.pairing();

  if (method == "bindingStatus") {
    if (!hasExactKeys(args, {})) return pairingInputError();
    // Having no engine is not an error for this method: a default BindingStatus is reported, which
    // reads as unbound.
    return MethodResult::success(
        bindingStatusMap(engine ? engine->bindingStatus() : BindingStatus{}));
  }
  if (method == "cancel" || method == "logout") {
    if (!hasExactKeys(args, {})) return pairingInputError();
    host.cancelOperations();
    return MethodResult::success();
  }
  if (auto reply = ceremonyCall(engine, method, args)) return std::move(*reply);

  if (method == "beginRestore") {
    // A wrong key set and a value that is not text both end as nullptr, so one check below answers
    // both with SCR_INPUT.
    const std::string* accountRef =
        hasExactKeys(args, {"accountRef"}) ? stringArgumentOf(args, "accountRef") : nullptr;
    if (accountRef == nullptr) return pairingInputError();
    // The restore code is used when there is no engine; once the engine has run, its own error
    // code is passed on instead.
    if (engine == nullptr) return errorReply(ScrError::restore, kPairingMessage);
    auto started = engine->beginRestore(*accountRef);
    if (!started.ok()) return errorReply(started.error(), kPairingMessage);
    ChannelMap map;
    map.emplace("accountRef", ChannelValue(started->accountRef));
    map.emplace("checkpointNonce", ChannelValue(started->checkpointNonce));
    map.emplace("expiresMs", ChannelValue(started->expiresMs));
    return MethodResult::success(ChannelValue(std::move(map)));
  }
  if (method == "finishRestore") {
    const ChannelBytes* receipt = hasExactKeys(args, {"checkpointReceipt"})
                                      ? bytesArgumentOf(args, "checkpointReceipt")
                                      : nullptr;
    if (receipt == nullptr) return pairingInputError();
    if (engine == nullptr) return errorReply(ScrError::restore, kPairingMessage);
    auto restored = engine->finishRestore(*receipt);
    if (!restored.ok()) return errorReply(restored.error(), kPairingMessage);
    return MethodResult::success(bindingStatusMap(*restored));
  }
  if (method == "signAuthChallenge") {
    // Both pointers stay null unless the key set is exact, so the single test below covers an
    // extra key, a missing key and a value of the wrong kind.
    const bool keys = hasExactKeys(args, {"payloadBytes", "credential"});
    const ChannelBytes* payload = keys ? bytesArgumentOf(args, "payloadBytes") : nullptr;
    const ChannelBytes* credential = keys ? bytesArgumentOf(args, "credential") : nullptr;
    if (payload == nullptr || credential == nullptr) return pairingInputError();
    if (engine == nullptr) return errorReply(ScrError::auth, kPairingMessage);
    auto signedChallenge = engine->signAuthChallenge(*payload, SecretBytes(*credential));
    if (!signedChallenge.ok()) return errorReply(signedChallenge.error(), kPairingMessage);
    ChannelMap map;
    map.emplace("challengeId", ChannelValue(signedChallenge->challengeId));
    map.emplace("proof", ChannelValue(signedChallenge->proof));
    return MethodResult::success(ChannelValue(std::move(map)));
  }
  return MethodResult::notImplemented();
}

}  // namespace qela::host
