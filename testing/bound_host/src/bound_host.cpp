#include "qela/bound_host/bound_host.h"

#include <stdlib.h>

#include <system_error>

#include "qela/keystore/platform_provider.h"
#include "scr_state_test_kit.h"

namespace qela::host::testkit {
namespace {

namespace ev = qela::evidence;

Bytes32 bytes32(const std::string& hex) { return hexToBytes32(hex).value_or(Bytes32{}); }

}  // namespace

BoundHost::BoundHost() {
  char pattern[] = "/tmp/qela-bound-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) m_root = pattern;
  clock.setUnixMs(account.nowMs);
  m_protect = std::make_unique<platform::UserProtect>(protectKeyFile());
  m_core = std::make_unique<ScrCore>(std::filesystem::path(QELA_BIN_DIR));
  m_provider = std::make_unique<platform::SoftwareKeyStorageProvider>(
      platform::SoftwareKeyStorageProvider::Config{dataHome() / "keys",
                                                   [this] {
                                                     ++signatures;
                                                     return duringSignature();
                                                   }},
      *m_protect);
  m_keys = std::make_unique<ScrKeyStore>(*m_provider, *m_core);
  ScrStateStoreSettings settings;
  settings.dataFolder = dataHome();
  settings.anchorFolder = configHome() / "QELA" / "registry";
  settings.lockFolder = m_root / "run" / "qela";
  settings.protectKeyFile = protectKeyFile();
  settings.lockWaitMs = 200;
  m_store = std::make_unique<ScrStateStore>(settings, clock);
  m_engine = std::make_unique<ScrProtocolEngine>(*m_store, *m_core, *m_keys, clock,
                                                 ev::canonicalJson(account.authority.trust()));
}

BoundHost::~BoundHost() {
  m_engine.reset();
  m_store.reset();
  m_keys.reset();
  m_provider.reset();
  m_core.reset();
  std::error_code ec;
  if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
}

bool BoundHost::available() { return platform::softwareKeysAllowed(); }

bool BoundHost::pairAndBind() {
  if (!m_keys->activateAccount(account.accountRef)) return false;
  const Bytes sign = m_keys->signSpki(account.accountRef).value_or(Bytes{});
  const Bytes agree = m_keys->agreeSpki(account.accountRef).value_or(Bytes{});
  if (sign.empty() || agree.empty()) return false;

  // The kit enrols the account; its pin then names the key store's PC keys.
  const ev::Transition t = ev::buildTransition(account, {.purpose = "ENROLL"});
  ev::Json pin = t.newPin;
  pin["pc_sign_spki"] = ev::b64(sign);
  pin["pc_agree_spki"] = ev::b64(agree);
  PairingRecord record;
  record.accountRef = account.accountRef;
  record.certificateJson = text(ev::canonicalJson(t.body));
  record.certHash = bytes32(t.certHash);
  record.epoch = pin.at("epoch").get<std::uint64_t>();
  record.recoveryPolicyJson = text(ev::canonicalJson(pin.at("recovery_policy")));
  record.recoveryPolicyHash = bytes32(account.recovery.policyHash(account.accountRef));
  record.pcSignKeyHash = bytes32(ev::sha256Hex(sign));
  record.pcAgreeKeyHash = bytes32(ev::sha256Hex(agree));
  record.phoneSignKeyHash = bytes32(account.phone->signHash());
  record.phoneAgreeKeyHash = bytes32(account.phone->agreeHash());
  record.auditSeq = pin.at("audit_seq").get<std::uint64_t>();
  record.auditHash = bytes32(pin.at("audit_hash").get<std::string>());
  record.pinJson = text(ev::canonicalJson(pin));
  ScrState state;
  state.pairings.emplace(account.accountRef, StoredPairing{record, 0, false, {}});
  if (!ScrStateStoreInspector::seed(*m_store, state).ok()) return false;
  account.pin = pin;

  // The witness vouches for the stored pin one audit position on.
  auto start = m_engine->beginRestore(account.accountRef);
  if (!start.ok()) return false;
  const std::uint64_t seq = record.auditSeq + 1;
  const std::string hash = ev::randomHashText();
  ev::Tweaks tweaks;
  tweaks.on("checkpoint", ev::setAt("/nonce", start->checkpointNonce));
  tweaks.on("checkpoint", ev::setAt("/audit_seq", seq));
  tweaks.on("checkpoint", ev::setAt("/audit_hash", hash));
  const std::string receipt = ev::buildCheckpoint(account, tweaks).receipt.dump();
  auto restored = m_engine->finishRestore(text(receipt));
  if (!restored.ok() || !restored->bound) return false;
  account.pin["audit_seq"] = seq;
  account.pin["audit_hash"] = hash;
  return m_engine->bindingStatus().bound;
}

std::string BoundHost::actionPolicy() {
  return R"({"version":1,"integrity_rules_hash":")" + std::string(64, 'a') +
         R"(","max_unlock_seconds":300,"app_modes":["CONSUMER_SOFT_LOCK",)"
         R"("ENTERPRISE_DEVICE_OWNER_LOCK","ENTERPRISE_PROFILE_LOCK"],"file_access":true})";
}

std::string BoundHost::context() const {
  ev::Json c = account.context();
  c["now_ms"] = clock.nowUnixMs();
  return ev::canonicalJson(c);
}

std::size_t BoundHost::coreHandleRoom() {
  const std::string metadata = R"({"file_id":"room","name":"room.txt"})";
  const Bytes one{1};
  std::vector<std::string> handles;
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
