/*
 * Runs a complete host inside a temporary folder and plays the parties around it, the phone and
 * the witness, with evidence forged for one account. The constructor stacks key provider, key
 * store, state store and engine; pairAndBind seeds a pairing into the store and goes on to
 * restore, which answers the engine's nonce with a forged checkpoint. answerOpening turns a signed
 * request and its container into a phone's approval by driving the core library's approving
 * exports. The account's pin is the shared record of the last vouched audit position: restore
 * moves it itself, while an answer moves it only through adoptCheckpoint.
 */
#include "qela/bound_host/bound_host.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "qela/keystore/platform_provider.h"
#include "scr_state_test_kit.h"

namespace qela::host::testkit {
namespace {

namespace ev = qela::evidence;

// Text that does not parse gives a value-initialised Bytes32 instead of an error, so a malformed
// hash shows up later as a mismatch.
Bytes32 bytes32(const std::string& hex) { return hexToBytes32(hex).value_or(Bytes32{}); }

// The approving side's exports, from the library the host loaded (one registry of handles).
struct ApprovingSide {
  using Verify = int (*)(const unsigned char*, unsigned long long, const unsigned char*,
                         unsigned long long, const unsigned char*, unsigned long long,
                         unsigned char**, unsigned long long*);
  using Protocol = int (*)(const unsigned char*, unsigned long long, const unsigned char*,
                           unsigned long long, unsigned char**, unsigned long long*);
  using Callback = int (*)(unsigned long long, const unsigned char*, unsigned char*);
  using Release = int (*)(const unsigned char*, unsigned long long, const unsigned char*,
                          const unsigned char*, Callback, unsigned long long, const unsigned char*,
                          unsigned char**, unsigned long long*);
  using Free = void (*)(unsigned char*, unsigned long long);

  ApprovingSide() {
    const std::string path = std::string(QELA_BIN_DIR) + "/libqela_scr.so";
    // dlopen of a library the process already has gives that same module, not a second copy, so
    // handles made here are known to the host's core too. On failure the pointers stay null and
    // loaded() is false.
    module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    verify = reinterpret_cast<Verify>(::dlsym(module, "scr_v3_verify"));
    protocol = reinterpret_cast<Protocol>(::dlsym(module, "scr_protocol_verify"));
    release = reinterpret_cast<Release>(::dlsym(module, "scr_v3_release"));
    free = reinterpret_cast<Free>(::dlsym(module, "scr_free"));
  }
  // Drops only this object's reference; the library stays mapped while the core holds its own.
  ~ApprovingSide() {
    if (module != nullptr) ::dlclose(module);
  }
  bool loaded() const { return verify && protocol && release && free; }

  // Runs one export with fresh output slots and parses what it wrote only when it returns 0; any
  // other code becomes nullopt. The bytes are copied into a string first, so the result does not
  // depend on the library's buffer.
  template <typename Call>
  std::optional<ev::Json> answer(Call call) const {
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    const int rc = call(&out, &outLen);
    std::optional<ev::Json> j;
    if (rc == 0) j = ev::Json::parse(std::string(reinterpret_cast<const char*>(out), outLen));
    // This is the member loaded from scr_free, not the C library's free: the buffer must go back
    // to the allocator that made it.
    free(out, outLen);
    return j;
  }
  std::optional<ev::Json> protocolCall(const ev::Json& context, const ev::Json& request) const {
    // Named strings, because the export receives bare pointers into them and they must live until
    // the call returns.
    const std::string c = ev::canonicalJson(context);
    const std::string r = ev::canonicalJson(request);
    return answer([&](unsigned char** out, unsigned long long* outLen) {
      return protocol(bytes(c), c.size(), bytes(r), r.size(), out, outLen);
    });
  }
  static const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }

  void* module = nullptr;
  Verify verify = nullptr;
  Protocol protocol = nullptr;
  Release release = nullptr;
  Free free = nullptr;
};

// scr_ecdh_callback over the phone's hybrid key.
int phoneExchange(unsigned long long context, const unsigned char* peer, unsigned char* out) {
  // The context is the address of the phone's key, passed as an integer by answerOpening. The peer
  // must have 65 readable bytes and the output room for the whole secret, as neither length is
  // passed.
  const auto* key = reinterpret_cast<const ev::HybridKey*>(static_cast<std::uintptr_t>(context));
  try {
    const ev::Bytes secret = key->agree(std::span<const std::uint8_t>(peer, 65));
    std::copy(secret.begin(), secret.end(), out);
    return 0;
  } catch (const std::exception&) {
    // An exception must not unwind through the library's C frames, so a failed agreement is
    // reported as a non-zero code.
    return 1;
  }
}

}  // namespace

DataHomeLayout dataHomeLayoutFromEnvironment() {
  // Only the exact text "1" chooses the link; an unset variable, an empty one or "true" gives the
  // plain layout.
  const char* link = std::getenv("QELA_BOUND_HOST_DATA_LINK");
  return link != nullptr && std::string_view(link) == "1" ? DataHomeLayout::throughLink
                                                          : DataHomeLayout::plain;
}

BoundHost::BoundHost(DataHomeLayout layout) {
  // mkdtemp writes the chosen name over the six X's, so this has to be a writable array. If it
  // fails, the root stays empty and the destructor removes nothing.
  char pattern[] = "/tmp/qela-bound-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) m_root = pattern;
  m_dataHome = m_root / "data";
  if (layout == DataHomeLayout::throughLink && !m_root.empty()) {
    // home/.local is a link to a folder on "another disk"; the data folder below it is real.
    std::error_code ec;
    // Both parents must exist before the link is made. A file at home/.local/share/x then really
    // lies at disk/local/share/x, still under the root.
    std::filesystem::create_directories(m_root / "disk" / "local", ec);
    std::filesystem::create_directories(m_root / "home", ec);
    std::filesystem::create_directory_symlink(m_root / "disk" / "local", m_root / "home" / ".local",
                                              ec);
    m_dataHome = m_root / "home" / ".local" / "share";
  }
  // The core's session keys expire by the real clock, so the fake one starts from it.
  account.nowMs = platform::SystemClock().nowUnixMs();
  // Evidence and host start from the same millisecond. Tests may move the clock later, so restore
  // and answerOpening copy it back into the account before forging.
  clock.setUnixMs(account.nowMs);
  // Each part is built on the ones before it, so this order is fixed and the destructor undoes it
  // from the engine back.
  m_protect = std::make_unique<platform::UserProtect>(protectKeyFile());
  m_core = std::make_unique<ScrCore>(std::filesystem::path(QELA_BIN_DIR));
  m_provider = std::make_unique<platform::SoftwareKeyStorageProvider>(
      platform::SoftwareKeyStorageProvider::Config{dataHome() / "keys",
                                                   [this] {
                                                     // Counted before the hook runs, so the hook sees a
                                                     // number that includes the current signature, and a
                                                     // refused one counts as well. The lambda holds this
                                                     // object's address, so the host must stay where it
                                                     // is.
                                                     ++signatures;
                                                     return duringSignature();
                                                   }},
      *m_protect);
  m_keys = std::make_unique<ScrKeyStore>(*m_provider, *m_core);
  m_store = std::make_unique<ScrStateStore>(storeSettings(), clock);
  m_engine = std::make_unique<ScrProtocolEngine>(*m_store, *m_core, *m_keys, clock,
                                                 ev::canonicalJson(account.authority.trust()));
}

// The engine goes first because it works on the store, core and keys; the protection key is not
// reset here and so outlives the provider. The folder is removed last, when none of these parts is
// left to use it, and the error code keeps a failed removal from throwing.
BoundHost::~BoundHost() {
  m_engine.reset();
  m_store.reset();
  m_keys.reset();
  m_provider.reset();
  m_core.reset();
  std::error_code ec;
  if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
}

// Takes the pin of a kit-made ENROLL transition and puts the key store's public keys in place of
// the kit's PC keys. The phone's keys and the recovery policy remain the account's, so the kit can
// still sign for the phone.
KitEnrolment enrolWithPcKeys(const ev::Account& account, std::span<const std::uint8_t> signSpki,
                             std::span<const std::uint8_t> agreeSpki) {
  const ev::Transition t = ev::buildTransition(account, {.purpose = "ENROLL"});
  KitEnrolment e;
  e.pin = t.newPin;
  // Must precede the writing of pinJson below, or the stored pin would name other PC keys than the
  // record's two key hashes.
  e.pin["pc_sign_spki"] = ev::b64(signSpki);
  e.pin["pc_agree_spki"] = ev::b64(agreeSpki);
  PairingRecord& record = e.record;
  record.accountRef = account.accountRef;
  record.certificateJson = text(ev::canonicalJson(t.body));
  record.certHash = bytes32(t.certHash);
  record.epoch = e.pin.at("epoch").get<std::uint64_t>();
  record.recoveryPolicyJson = text(ev::canonicalJson(e.pin.at("recovery_policy")));
  record.recoveryPolicyHash = bytes32(account.recovery.policyHash(account.accountRef));
  record.pcSignKeyHash = bytes32(ev::sha256Hex(signSpki));
  record.pcAgreeKeyHash = bytes32(ev::sha256Hex(agreeSpki));
  record.phoneSignKeyHash = bytes32(account.phone->signHash());
  record.phoneAgreeKeyHash = bytes32(account.phone->agreeHash());
  record.auditSeq = e.pin.at("audit_seq").get<std::uint64_t>();
  record.auditHash = bytes32(e.pin.at("audit_hash").get<std::string>());
  record.pinJson = text(ev::canonicalJson(e.pin));
  return e;
}

// The constructor puts the key store on the software provider, so a host is of use only where
// software keys are allowed.
bool BoundHost::available() { return platform::softwareKeysAllowed(); }

// Activates the account's keys, writes the pairing straight into the store without an enrolment
// ceremony, then binds through restore. False means a step was refused, and later steps were not
// tried.
bool BoundHost::pairAndBind() {
  if (!m_keys->activateAccount(account.accountRef)) return false;
  const Bytes sign = m_keys->signSpki(account.accountRef).value_or(Bytes{});
  const Bytes agree = m_keys->agreeSpki(account.accountRef).value_or(Bytes{});
  // A key that could not be read has become empty bytes; stopping here keeps the hash of an empty
  // key out of the record.
  if (sign.empty() || agree.empty()) return false;

  KitEnrolment enrolment = enrolWithPcKeys(account, sign, agree);
  ScrState state;
  state.pairings.emplace(account.accountRef, StoredPairing{enrolment.record, 0, false, {}});
  if (!ScrStateStoreInspector::seed(*m_store, state).ok()) return false;
  // Taken over only once the store holds the matching record, and before restore, which counts on
  // from this pin's audit_seq.
  account.pin = std::move(enrolment.pin);

  return restore();
}

// Plays the witness for one restore round. With the pin at audit_seq 4 the checkpoint says 5, and
// after success the pin says 5, so the next restore vouches for 6.
bool BoundHost::restore() {
  const std::uint64_t pinSeq = account.pin.at("audit_seq").get<std::uint64_t>();
  // The witness vouches for the stored pin one audit position on.
  auto start = m_engine->beginRestore(account.accountRef);
  if (!start.ok()) return false;
  const std::uint64_t seq = pinSeq + 1;
  // No audit entry stands behind the new position, so a random hash serves as its head.
  const std::string hash = ev::randomHashText();
  ev::Tweaks tweaks;
  // The nonce belongs to the restore just begun, so the receipt has to be built after beginRestore
  // and is of no use for another round.
  tweaks.on("checkpoint", ev::setAt("/nonce", start->checkpointNonce));
  tweaks.on("checkpoint", ev::setAt("/audit_seq", seq));
  tweaks.on("checkpoint", ev::setAt("/audit_hash", hash));
  // The kit's records are made at the host's time.
  account.nowMs = clock.nowUnixMs();
  const std::string receipt = ev::buildCheckpoint(account, tweaks).receipt.dump();
  auto restored = m_engine->finishRestore(text(receipt));
  if (!restored.ok() || !restored->bound) return false;
  // Moved only after the engine accepted the receipt; a refused restore leaves the pin as it was,
  // and a retry uses the same position.
  account.pin["audit_seq"] = seq;
  account.pin["audit_hash"] = hash;
  return m_engine->bindingStatus().bound;
}

// Imitates a new start of the host: only what the store kept on disk carries over to the new
// engine. The core, key provider and key store live on. The old store is closed before its folder
// is opened again, and the engine goes before the store it uses.
bool BoundHost::restart() {
  m_engine.reset();
  m_store.reset();
  m_store = std::make_unique<ScrStateStore>(storeSettings(), clock);
  m_engine = std::make_unique<ScrProtocolEngine>(*m_store, *m_core, *m_keys, clock,
                                                 ev::canonicalJson(account.authority.trust()));
  return restore();
}

// The constructor and restart both use these settings, so the second store finds the first one's
// files.
ScrStateStoreSettings BoundHost::storeSettings() const {
  ScrStateStoreSettings settings;
  settings.dataFolder = dataHome();
  settings.anchorFolder = configHome() / "QELA" / "registry";
  settings.lockFolder = m_root / "run" / "qela";
  settings.protectKeyFile = protectKeyFile();
  settings.lockWaitMs = 200;
  return settings;
}

std::string BoundHost::actionPolicy() {
  // The rules hash of 64 letters "a" is the one answerOpening expects, so the two must change
  // together.
  return R"({"version":1,"integrity_rules_hash":")" + std::string(64, 'a') +
         R"(","max_unlock_seconds":300,"app_modes":["CONSUMER_SOFT_LOCK",)"
         R"("ENTERPRISE_DEVICE_OWNER_LOCK","ENTERPRISE_PROFILE_LOCK"],"file_access":true})";
}

std::string BoundHost::context() const {
  ev::Json c = account.context();
  // The account's own time is only as fresh as the last forged record, so the clock's current time
  // replaces it.
  c["now_ms"] = clock.nowUnixMs();
  return ev::canonicalJson(c);
}

// Verifies the container for a recipient handle, the request for a request handle, and trades the
// latter with the forged approval for a plan handle; plan and recipient together give the release.
// A refusal at any of these gives nullopt, while malformed JSON or a missing field throws.
std::optional<OpeningAnswer> BoundHost::answerOpening(std::span<const std::uint8_t> signedAction,
                                                      std::span<const std::uint8_t> container,
                                                      const std::string& checkpointNonce,
                                                      const OpeningTweaks& tweaks) {
  // Loaded at the first call and kept until the process ends; if that load fails, every later call
  // returns nullopt too.
  static const ApprovingSide side;
  if (!side.loaded()) return std::nullopt;
  const ev::Json receipt = ev::Json::parse(std::string(signedAction.begin(), signedAction.end()));
  const std::string payload = receipt.at("payload_bytes").get<std::string>();
  const ev::Bytes bodyBytes = ev::unb64(payload);
  const ev::Json body = ev::Json::parse(std::string(bodyBytes.begin(), bodyBytes.end()));

  // The request as the service hands it to the phone.
  ev::Action action;
  action.kind = "FILE_ACCESS";
  action.target = body.at("target");
  action.body = body;
  action.receipt = receipt;
  // Copied from the request itself, so the phone expects just what the PC asked; only the rules
  // hash is fixed.
  action.expected = {{"original_payload", payload},
                     {"request_id", body.at("request_id")},
                     {"request_nonce", body.at("request_nonce")},
                     {"policy_hash", body.at("policy_hash")},
                     {"target", body.at("target")},
                     {"session_epk", body.at("session_epk")},
                     {"integrity_rules_hash", std::string(64, 'a')}};
  account.nowMs = clock.nowUnixMs();
  action.context = account.context();
  action.context["action_expected"] = action.expected;
  action.request = {{"op", "remote_action"}, {"action", receipt}};
  // Hashes the decoded body, not the receipt around it; PhoneOpenings computes its request hash
  // the same way.
  action.requestHash = ev::domainHash("action", body);
  // Only the form of the release is the kit's; the approving side makes the real one.
  action.session = std::make_shared<ev::HybridKey>();

  // The phone answers at the host's time, which is when the request was issued: its records
  // may not be older than the request.
  account.nowMs = clock.nowUnixMs();
  const std::uint64_t issued = body.at("issued_ms").get<std::uint64_t>();
  ev::Tweaks phone;
  phone.on("integrity", ev::setAt("/issued_ms", issued));
  phone.on("core", ev::setAt("/issued_ms", issued));
  for (const char* name : {"integrity", "integrity_receipt", "core", "release", "approval",
                           "approval_receipt", "context"}) {
    // Passes the caller's tweaks on under the same record name. Capturing them by reference is
    // enough, since these hooks run only within this call.
    phone.on(name, [&tweaks, name](ev::Json& j) { tweaks.approval.apply(name, j); });
  }
  const ev::Approval approval = ev::buildApproval(account, action, true, phone);

  const std::string actionContext = ev::canonicalJson(action.context);
  const std::string targetText = ev::canonicalJson(action.target);
  const auto verified = side.answer([&](unsigned char** out, unsigned long long* outLen) {
    return side.verify(ApprovingSide::bytes(actionContext), actionContext.size(), container.data(),
                       container.size(), ApprovingSide::bytes(targetText), targetText.size(), out,
                       outLen);
  });
  if (!verified) return std::nullopt;
  const auto phoneRequest = side.protocolCall(action.context, action.request);
  if (!phoneRequest) return std::nullopt;
  const auto plan =
      side.protocolCall(approval.context, {{"op", "prepare_approval"},
                                           {"request_handle", phoneRequest->at("request_handle")},
                                           {"core", approval.core},
                                           {"integrity", approval.integrity}});
  if (!plan) return std::nullopt;
  // Handles go to the release export without a length, so it relies on the terminating null that
  // std::string keeps after its data.
  const std::string planHandle = plan->at("plan_handle").get<std::string>();
  const std::string recipient = verified->at("recipient_handle").get<std::string>();
  const std::string approvalContext = ev::canonicalJson(approval.context);
  const ev::HybridKey& phoneKey = *account.phone->hybrid();
  const auto released = side.answer([&](unsigned char** out, unsigned long long* outLen) {
    // The export calls phoneExchange back for the key agreement, with the key's address as
    // context, and gets the seed directly. The account owns the key, so it stays alive throughout.
    return side.release(
        ApprovingSide::bytes(approvalContext), approvalContext.size(),
        ApprovingSide::bytes(planHandle), ApprovingSide::bytes(recipient), &phoneExchange,
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&phoneKey)),
        phoneKey.seed().data(), out, outLen);
  });
  if (!released) return std::nullopt;

  OpeningAnswer a;
  // The phone signs the bytes the library returned, not the kit's draft, so the signature covers
  // the release really made.
  const ev::Bytes signing = ev::unb64(released->at("signing_bytes").get<std::string>());
  a.approval = {{"payload_bytes", released->at("approval_payload")},
                {"signature", ev::b64(account.phone->sign().sign(signing))}};
  a.release = released->at("release");
  a.integrity = approval.integrity;
  a.approvalNonce = approval.core.at("approval_nonce").get<std::string>();
  // The pin itself is not moved: with it at 7, two answers in a row both say 8, with different
  // hashes, until one is adopted.
  a.auditSeq = account.pin.at("audit_seq").get<std::uint64_t>() + 1;
  a.auditHash = ev::randomHashText();
  ev::Tweaks witness;
  witness.on("checkpoint", ev::setAt("/nonce", checkpointNonce));
  witness.on("checkpoint", ev::setAt("/audit_seq", a.auditSeq));
  witness.on("checkpoint", ev::setAt("/audit_hash", a.auditHash));
  witness.on("checkpoint", [&tweaks](ev::Json& j) { tweaks.checkpoint.apply("checkpoint", j); });
  a.checkpoint = ev::buildCheckpoint(account, witness).receipt;
  return a;
}

// For use once the host has accepted the answer's checkpoint. Without it the next restore or
// answer would vouch for a position the host has already passed.
void BoundHost::adoptCheckpoint(const OpeningAnswer& answer) {
  account.pin["audit_seq"] = answer.auditSeq;
  account.pin["audit_hash"] = answer.auditHash;
}

// Measures the free room by opening writers until the core refuses one, then cancels each so the
// measuring uses up nothing. Equal results before and after an operation show that it left no
// handle behind.
std::size_t BoundHost::coreHandleRoom() {
  const std::string metadata = R"({"file_id":"room","name":"room.txt"})";
  const Bytes one{1};
  std::vector<std::string> handles;
  // The bound ends the loop if the core never refuses; a result of 1000 therefore means at least
  // 1000.
  for (int i = 0; i < 1000; ++i) {
    auto plan = m_core->v3WriterBegin(context(), metadata, "", one);
    if (!plan.ok()) break;
    handles.push_back(ev::Json::parse(*plan).at("candidate_handle").get<std::string>());
  }
  for (const std::string& h : handles) {
    (void)m_core->protocolVerify(context(), R"({"op":"cancel","handle":")" + h + R"("})");
  }
  return handles.size();
}

}  // namespace qela::host::testkit
