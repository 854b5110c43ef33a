// Fuzzes the argument checks of the channels "qela/scr_pair" and "qela/scr_file" with calls
// built from the fuzz bytes (fuzz_channel_input.h), over recording fakes of the operations.
// What must hold: a call answered "not implemented" or "SCR_INPUT" ran nothing (no operation,
// no cancel); any other call ran exactly one operation, which received exactly the values the
// call carried under its keys; an operation's failure is answered with its own code; a success
// answers the operation's document converted as the channel converts results, and nothing
// else.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_channel_input.h"
#include "qela/host/channels/channel_arguments.h"
#include "qela/host/channels/host_channels.h"
#include "qela/host/files/file_channel.h"
#include "qela/host/json/json_value.h"

namespace host = qela::host;
namespace channels = qela::channels;
using channels::ChannelValue;
using host::Bytes;
using host::ScrError;

namespace {

// Error numbers run from 0 to this count less one. Recorder::error folds the outcome byte into
// that range, so raising the count past the enumerators of ScrError would make casts that match
// none of them.
constexpr int kScrErrorCount = 16;

// What one call handed the operations: the operation's name and each argument it received.
struct Received {
  std::string operation;
  // Keys are the channel's argument names, some with a "?" or "#" suffix that tells receivedAsSent
  // how to compare. A fake has to list each argument it was given, because the fuzzer aborts on a
  // key of the call that is not listed here.
  std::vector<std::pair<std::string, ChannelValue>> arguments;
};

// One recorder is shared by all the fakes of a run, so its list shows everything the handler set
// off, in order, whichever interface it went through. It also holds the decoded call, from which
// the fakes take the scripted outcome.
class Recorder {
 public:
  Recorder(const host::fuzz::ChannelCall& call) : m_call(call) {}
  std::vector<Received> calls;

  // Fakes call this before they work out their answer, so an operation that goes on to fail still
  // counts as having run.
  void note(std::string operation, std::vector<std::pair<std::string, ChannelValue>> args = {}) {
    calls.push_back({std::move(operation), std::move(args)});
  }
  // Meaningful only for a failing call, where the outcome byte is 1 to 255: 1 gives error 0, 16
  // gives 15 and 17 wraps to 0 again. A succeeding call has the byte 0, which would give -1, so
  // callers test for failure first.
  ScrError error() const { return static_cast<ScrError>((m_call.errorCode - 1) % kScrErrorCount); }
  // The same call gives the same answer however often it is asked, so a fake may ask once for ok()
  // and again for the error. The text is handed over as it came from the fuzz bytes and need not
  // be valid JSON.
  qela::Result<std::string, ScrError> answer() const {
    if (m_call.succeeds) return m_call.answer;
    return qela::Err{error()};
  }

 private:
  // A reference, not a copy: the call must outlive the recorder, which holds because the entry
  // point declares it first.
  const host::fuzz::ChannelCall& m_call;
};

// Turns an operation's bytes into a channel value, so that they can be compared with what the call
// carried by plain equality.
ChannelValue bytesValue(const Bytes& b) { return ChannelValue(channels::ChannelBytes(b)); }

// Pairing operations that do no work: they note their name and arguments, then answer with the
// scripted outcome. Names and keys must be spelled as the channel spells them, since both are
// compared with the call.
class FakePairing final : public host::PairingOperations {
 public:
  explicit FakePairing(Recorder& r) : m_r(r) {}
  // The return type has no room for an error, so the scripted outcome is not consulted and a
  // failing call gets this status too. That is why the fuzzer lets this operation answer with
  // success either way.
  host::BindingStatus bindingStatus() override {
    m_r.note("bindingStatus");
    return {true, "account", "user", "device"};
  }
  qela::Result<std::string, ScrError> prepareCeremonyIdentity(const Bytes& candidate) override {
    return one("prepareCeremonyIdentity", "candidate", candidate);
  }
  qela::Result<std::string, ScrError> beginInitialCeremony(const Bytes& preparation) override {
    return one("beginInitialCeremony", "preparation", preparation);
  }
  qela::Result<std::string, ScrError> signInitialCeremony(const Bytes& original) override {
    return one("signInitialCeremony", "originalCeremony", original);
  }
  qela::Result<std::string, ScrError> signFrozenInitialCeremony() override {
    m_r.note("signFrozenInitialCeremony");
    return m_r.answer();
  }
  qela::Result<std::string, ScrError> frozenCeremonyStatus() override {
    m_r.note("frozenCeremonyStatus");
    return m_r.answer();
  }
  qela::Result<std::string, ScrError> beginConfirmation() override {
    m_r.note("beginConfirmation");
    return m_r.answer();
  }
  qela::Result<std::string, ScrError> freezePreparedAudit(const Bytes& prepared,
                                                          const Bytes& evidence) override {
    m_r.note("freezePreparedAudit",
             {{"prepared", bytesValue(prepared)}, {"evidence", bytesValue(evidence)}});
    return m_r.answer();
  }
  // The confirmation is noted even when the pointer is null, as a null value under
  // "confirmation?". A call that carries the key with an explicit null then still finds it in the
  // record.
  qela::Result<std::string, ScrError> completeInitialCeremony(const Bytes& evidence,
                                                              const Bytes& witness,
                                                              const Bytes* confirmation) override {
    std::vector<std::pair<std::string, ChannelValue>> args{{"evidence", bytesValue(evidence)},
                                                           {"witness", bytesValue(witness)}};
    // Null and absent both reach the operation as no confirmation.
    args.emplace_back("confirmation?",
                      confirmation != nullptr ? bytesValue(*confirmation) : ChannelValue());
    m_r.note("completeInitialCeremony", std::move(args));
    return m_r.answer();
  }
  qela::Result<std::string, ScrError> completeAbortCeremony(const Bytes& receipt) override {
    return one("completeAbortCeremony", "abortReceipt", receipt);
  }
  qela::Result<std::string, ScrError> completeLockCeremony(const Bytes& evidence,
                                                           const Bytes& witness,
                                                           const Bytes& confirmation) override {
    m_r.note("completeLockCeremony", {{"evidence", bytesValue(evidence)},
                                      {"witness", bytesValue(witness)},
                                      {"confirmation", bytesValue(confirmation)}});
    return m_r.answer();
  }
  // The scripted answer only decides between success and failure here; its text is dropped,
  // because the result is a structure and not a document. For this reason the fuzzer leaves the
  // operation out of its document comparison, as it does finishRestore and signAuthChallenge.
  qela::Result<host::RestoreStart, ScrError> beginRestore(const std::string& accountRef) override {
    m_r.note("beginRestore", {{"accountRef", ChannelValue(accountRef)}});
    if (!m_r.answer().ok()) return qela::Err{m_r.error()};
    return host::RestoreStart{accountRef, "nonce", 1};
  }
  qela::Result<host::BindingStatus, ScrError> finishRestore(const Bytes& receipt) override {
    m_r.note("finishRestore", {{"checkpointReceipt", bytesValue(receipt)}});
    if (!m_r.answer().ok()) return qela::Err{m_r.error()};
    return host::BindingStatus{true, "account", "user", "device"};
  }
  // The credential is copied out of its secret holder into ordinary bytes so that it can be
  // recorded and compared like the other arguments.
  qela::Result<host::AuthProof, ScrError> signAuthChallenge(const Bytes& payload,
                                                            qela::SecretBytes credential) override {
    m_r.note(
        "signAuthChallenge",
        {{"payloadBytes", bytesValue(payload)},
         {"credential", bytesValue(Bytes(credential.span().begin(), credential.span().end()))}});
    if (!m_r.answer().ok()) return qela::Err{m_r.error()};
    return host::AuthProof{"challenge", "proof"};
  }

 private:
  // Shared path of the operations that take a single byte argument and answer with a document.
  qela::Result<std::string, ScrError> one(const char* name, const char* key, const Bytes& b) {
    m_r.note(name, {{key, bytesValue(b)}});
    return m_r.answer();
  }
  Recorder& m_r;
};

// Supplies the pair channel with fixed hardware and core answers, which are not recorded as
// operations, so a handler may ask for them any number of times. Cancelling is recorded, since a
// refused call must not cause it.
class FakeHost final : public host::ChannelHost {
 public:
  FakeHost(Recorder& r, FakePairing& pairing) : m_r(r), m_pairing(pairing) {}
  bool tpmProviderHardware() override { return true; }
  bool corePresent() override { return true; }
  void cancelOperations() override { m_r.note("cancelOperations"); }
  host::PairingOperations* pairing() override { return &m_pairing; }

 private:
  Recorder& m_r;
  FakePairing& m_pairing;
};

// The file channel's counterpart of FakePairing, feeding the same recorder. Most operations go
// through strings(); those with bytes or a flag among their arguments build their values
// themselves.
class FakeFiles final : public host::FileChannelOperations {
 public:
  explicit FakeFiles(Recorder& r) : m_r(r) {}
  void cancel() override { m_r.note("cancel"); }
  // A failure shows only as false, so the error code is lost on the way to the handler. The fuzzer
  // therefore exempts this operation from the comparison of error codes.
  bool protectLegacyOpenedDirectory() override {
    m_r.note("protectLegacyOpenedDirectory");
    return m_r.answer().ok();
  }
  // Answers this fixed document whatever the scripted outcome is, so its reply is compared neither
  // with the call's text nor with its error code as a failure.
  std::string closeLegacyEdit(const std::string& tempPath, const std::string& expected) override {
    m_r.note("closeLegacyEdit",
             {{"tempPath", ChannelValue(tempPath)}, {"expectedSHA256", ChannelValue(expected)}});
    return R"({"closed":true})";
  }
  bool removeProtectedOriginal(const std::string& source, const std::string& expected) override {
    m_r.note("removeProtectedOriginal",
             {{"sourcePath", ChannelValue(source)}, {"expectedSHA256", ChannelValue(expected)}});
    return m_r.answer().ok();
  }
  qela::Result<std::string, ScrError> inspectFile(const std::string& path) override {
    return strings("inspectFile", {{"protectedPath", path}});
  }
  qela::Result<std::string, ScrError> protect(const std::string& source,
                                              const std::string& output) override {
    return strings("protect", {{"sourcePath", source}, {"outputPath", output}});
  }
  qela::Result<std::string, ScrError> beginOpen(const std::string& path,
                                                const std::string& resume) override {
    // An absent resume id reaches the operation as the empty text.
    return strings("beginOpen", {{"protectedPath", path}, {"resumeEditId?", resume}});
  }
  qela::Result<std::string, ScrError> beginSaveRecovery(const std::string& editId) override {
    return strings("beginSaveRecovery", {{"editId", editId}});
  }
  qela::Result<std::string, ScrError> finishOpen(const std::string& requestId,
                                                 const Bytes& approval, const Bytes& release,
                                                 const Bytes& integrity,
                                                 const Bytes& checkpoint) override {
    m_r.note("finishOpen", {{"requestId", ChannelValue(requestId)},
                            {"approval", bytesValue(approval)},
                            {"release", bytesValue(release)},
                            {"integrity", bytesValue(integrity)},
                            {"checkpointReceipt", bytesValue(checkpoint)}});
    return m_r.answer();
  }
  qela::Result<std::string, ScrError> pendingSave(const std::string& editId) override {
    return strings("pendingSave", {{"editId", editId}});
  }
  qela::Result<std::string, ScrError> saveEdit(const std::string& editId) override {
    return strings("saveEdit", {{"editId", editId}});
  }
  qela::Result<std::string, ScrError> editStatus(const std::string& editId) override {
    return strings("editStatus", {{"editId", editId}});
  }
  // The target arrives as JSON text while the call carried it as a structured value. The "#" makes
  // receivedAsSent serialize the sent value before comparing.
  qela::Result<std::string, ScrError> confirmSave(const std::string& editId,
                                                  const std::string& target) override {
    return strings("confirmSave", {{"editId", editId}, {"target#", target}});
  }
  // The flag is noted even when it is false, which is also what an absent key is expected to
  // become.
  qela::Result<std::string, ScrError> closeEdit(const std::string& editId,
                                                bool discardUnsaved) override {
    m_r.note("closeEdit",
             {{"editId", ChannelValue(editId)}, {"discardUnsaved?", ChannelValue(discardUnsaved)}});
    return m_r.answer();
  }
  qela::Result<std::string, ScrError> listEdits() override {
    m_r.note("listEdits");
    return m_r.answer();
  }

 private:
  // Takes the texts by value so that they can be moved into channel values; the keys keep their
  // suffixes.
  qela::Result<std::string, ScrError> strings(
      const char* name, std::vector<std::pair<std::string, std::string>> args) {
    std::vector<std::pair<std::string, ChannelValue>> values;
    for (auto& [key, value] : args) values.emplace_back(key, ChannelValue(std::move(value)));
    m_r.note(name, std::move(values));
    return m_r.answer();
  }
  Recorder& m_r;
};

// The argument an operation received under `key` is what the call carried there. Keys ending
// in "?" are optional ones (absent reaches the operation as null, empty text or false), "#" the
// FileTarget given as JSON text.
bool receivedAsSent(const ChannelValue& args, const std::string& key, const ChannelValue& got) {
  // The sent value is converted to JSON and written out, and that text must equal the received one
  // exactly. A missing target, or one that has no JSON form, counts as a mismatch.
  if (key.ends_with("#")) {
    const ChannelValue* sent = host::argumentOf(args, key.substr(0, key.size() - 1));
    const auto json = sent != nullptr ? host::encodableToJson(*sent) : std::nullopt;
    return json && got == ChannelValue(host::serializeJson(*json));
  }
  const bool optional = key.ends_with("?");
  const std::string name = optional ? key.substr(0, key.size() - 1) : key;
  const ChannelValue* sent = host::argumentOf(args, name);
  // With the key absent, a required argument is a mismatch, because the operation got a value the
  // call never gave. An optional one must hold its default: for example "resumeEditId?" with the
  // empty text passes, but with "x" it does not.
  if (sent == nullptr) {
    return optional &&
           (got.isNull() || got == ChannelValue(std::string()) || got == ChannelValue(false));
  }
  if (*sent == got) return true;
  // A string sent where bytes are taken arrives as its bytes.
  if (const std::string* s = sent->asString(); s != nullptr && got.asBytes() != nullptr) {
    return channels::ChannelBytes(s->begin(), s->end()) == *got.asBytes();
  }
  // An explicit null is accepted only if the operation also received null; the empty text and
  // false stand for an absent key alone.
  return optional && sent->isNull() && got.isNull();
}

// Covers both ways a handler turns a call away. The reply alone can't tell a handler's refusal
// from an operation that itself failed with the input error, so the caller has to consider the
// recorded calls too.
bool refused(const channels::MethodResult& reply) {
  return reply.kind() == channels::MethodResult::Kind::notImplemented ||
         (reply.kind() == channels::MethodResult::Kind::error &&
          reply.errorCode() == host::errorCodeText(ScrError::input));
}

}  // namespace

// Decodes one call, hands it to the real handler over the fakes, then compares the reply with the
// record. The checks build on each other: those after the early return for an empty record rely on
// exactly one recorded operation. A broken rule ends in abort, which the fuzzer reports as a
// crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bytes that do not decode to a whole call are dropped without a verdict, since no handler has
  // seen them.
  const auto call = host::fuzz::readChannelCall({data, size});
  if (!call) return 0;
  // The order of these declarations matters: the fakes keep references to the recorder and the
  // recorder one to the call, so each must be built after what it refers to.
  Recorder recorder(*call);
  FakePairing pairing(recorder);
  FakeHost hostFake(recorder, pairing);
  FakeFiles files(recorder);
  // The method table covers both channels, so a name can reach the wrong one: channel byte 0 with
  // index 20 sends "protect" to the pair handler. Such a call must be refused like an unknown
  // name.
  const channels::MethodResult reply =
      call->fileChannel ? host::handleFileCall(files, call->method, call->arguments)
                        : host::handlePairCall(hostFake, call->method, call->arguments);

  // An operation failing with SCR_INPUT itself is the one case where a refusal ran something.
  // The legacy folder's refusal is answered as SCR_INPUT as well.
  const bool operationSaidInput =
      !call->succeeds &&
      (recorder.error() == ScrError::input || call->method == "protectLegacyOpenedDirectory");
  if (refused(reply) && !recorder.calls.empty() && !operationSaidInput) std::abort();
  if (recorder.calls.size() > 1) std::abort();
  // If nothing ran, the only allowed reply is a refusal; a success or another error code would
  // claim work that was not done.
  if (recorder.calls.empty()) {
    if (!refused(reply)) std::abort();
    return 0;
  }
  const Received& received = recorder.calls.front();
  // The pair channel's cancelling goes through the host under the name "cancelOperations", which
  // is not a method name, so it is let through there. On the file channel the recorded "cancel"
  // equals the method and needs no exception.
  if (received.operation != call->method &&
      !(received.operation == "cancelOperations" && !call->fileChannel)) {
    std::abort();
  }
  for (const auto& [key, value] : received.arguments) {
    if (!receivedAsSent(call->arguments, key, value)) std::abort();
  }
  // Every key the call carried reached the operation.
  if (const channels::ChannelMap* map = call->arguments.asMap()) {
    for (const auto& [key, value] : *map) {
      bool seen = false;
      for (const auto& [k, v] : received.arguments) {
        // The suffixes belong to the record only, so "resumeEditId" in the call is found as
        // "resumeEditId?".
        seen = seen || k == key || k == key + "?" || k == key + "#";
      }
      if (!seen) std::abort();
    }
  }

  if (!call->succeeds && reply.kind() == channels::MethodResult::Kind::success) {
    // Only the operations that answer a flag or no value turn a failure into an answer.
    const bool flagged = received.operation == "removeProtectedOriginal" ||
                         received.operation == "closeLegacyEdit" ||
                         received.operation == "bindingStatus" ||
                         received.operation == "cancelOperations" || received.operation == "cancel";
    if (!flagged) std::abort();
  }
  if (!call->succeeds && reply.kind() == channels::MethodResult::Kind::error &&
      received.operation != "protectLegacyOpenedDirectory" &&
      reply.errorCode() != host::errorCodeText(recorder.error())) {
    std::abort();
  }
  if (call->succeeds && reply.isSuccess()) {
    // A document answer is converted as the channel converts it.
    const auto document = host::parseJson(call->answer);
    // These operations build their reply from fixed values, a flag or nothing, so the scripted
    // text says nothing about it. An added operation whose result is not the scripted document has
    // to be listed too, or its correct replies would abort.
    const bool documentOperation =
        received.operation != "bindingStatus" && received.operation != "cancelOperations" &&
        received.operation != "cancel" && received.operation != "beginRestore" &&
        received.operation != "finishRestore" && received.operation != "signAuthChallenge" &&
        received.operation != "protectLegacyOpenedDirectory" &&
        received.operation != "closeLegacyEdit" && received.operation != "removeProtectedOriginal";
    if (documentOperation) {
      // A success reply for text the strict reader rejects means the channel passed on something
      // it could not have parsed.
      if (!document) std::abort();
      // The file channel's conversion can fail and yields an optional; the pair channel's result
      // is wrapped in one so that both branches have the same type. A failed conversion together
      // with a success reply aborts below.
      const auto expected = call->fileChannel ? host::resultToEncodable(*document)
                                              : std::optional(host::jsonToEncodable(*document));
      if (!expected || !(*expected == reply.value())) std::abort();
    }
  }
  return 0;
}
