// The protocol engine on a pairing made by the evidence kit: the kit's trust roots and pin,
// with the PC's keys from the host's own key store (the kit's PC keys never leave the kit).
// Authentication challenges are checked with OpenSSL through the kit, apart from the core.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>

#include "qela/bound_host/bound_host.h"
#include "qela/bound_host/lock_transition.h"
#include "qela/evidence/forge.h"
#include "qela/host/channels/host_channels.h"
#include "qela/host/engine/scr_protocol_engine.h"
#include "qela/keystore/platform_provider.h"
#include "qela/keystore/software_key_storage_provider.h"
#include "scr_state_test_kit.h"

namespace qela::host {

// Reaches the engine's private state for the tests. Each helper takes m_engineMutex, as the
// engine's own entry points do before they touch the same members.
struct ScrProtocolEngineInspector {
  // Sets only the two members that make a binding and skips the restore. bindingStatus still runs
  // every check of loadPinnedPairing afterwards, so the bytes passed in must equal the pin in the
  // store.
  static void bind(ScrProtocolEngine& e, const std::string& account, const Bytes& pin) {
    std::lock_guard<std::mutex> guard(e.m_engineMutex);
    e.m_boundAccount = account;
    e.m_boundPinBytes = pin;
  }
  // Passes true for a given confirmation, so a call spends the pending nonce just as a real
  // completion does.
  static std::optional<std::string> takeConfirmationNonce(ScrProtocolEngine& e,
                                                          const FrozenCeremony& frozen) {
    std::lock_guard<std::mutex> guard(e.m_engineMutex);
    return e.takeConfirmationNonce(frozen, true);
  }
  static bool busy(ScrProtocolEngine& e) {
    std::lock_guard<std::mutex> guard(e.m_engineMutex);
    return e.m_busy;
  }
};

namespace {

namespace ev = qela::evidence;
using namespace testkit;
using Inspect = ScrProtocolEngineInspector;

Bytes32 fromHex(const std::string& hex) { return hexToBytes32(hex).value_or(Bytes32{}); }

// Builds one paired account out of three parts: the kit's authority and phone, a software key
// store for the PC's keys, and a real state store in a temporary home. The engine under test sits
// on top of them and starts out bound. Derived fixtures replace the seeded state to suit their
// ceremony.
class ScrEngineEvidenceTest : public ::testing::Test {
 public:
  void SetUp() override {
    // GTEST_SKIP returns from this function only, so a derived SetUp that goes on afterwards has
    // to ask IsSkipped() itself.
    if (!platform::softwareKeysAllowed()) GTEST_SKIP() << "needs QELA_ALLOW_SOFTWARE_KEYS";
    // The kit dates its receipts from nowMs; the host's clock has to stand at the same time or
    // their windows would not fit.
    m_home.clock.setUnixMs(m_account.nowMs);
    m_keysFolder = m_home.settings.dataFolder / "keys";
    // The lambda reads m_duringSignature at each signature, not at construction, so a test can
    // swap the hook later and have it run in the middle of a signature.
    m_provider = std::make_unique<platform::SoftwareKeyStorageProvider>(
        platform::SoftwareKeyStorageProvider::Config{m_keysFolder,
                                                     [this] { return m_duringSignature(); }},
        m_protect);
    m_keys = std::make_unique<ScrKeyStore>(*m_provider, m_core);
    ASSERT_TRUE(m_keys->activateAccount(m_account.accountRef));
    m_pcSign = m_keys->signSpki(m_account.accountRef).value_or(Bytes{});
    m_pcAgree = m_keys->agreeSpki(m_account.accountRef).value_or(Bytes{});
    m_store = m_home.open();

    // The kit enrols the account; the pin then names the key store's PC keys.
    KitEnrolment enrolment = enrolWithPcKeys(m_account, m_pcSign, m_pcAgree);
    // The kit's account takes over the pin that names the key store's keys. Checkpoints and
    // transitions built from m_account later then describe the pin the host really holds.
    m_pin = std::move(enrolment.pin);
    m_record = std::move(enrolment.record);
    m_account.pin = m_pin;
    ScrState state;
    // The 0 and false are the lockdown epoch and lock state kept beside the record. They must
    // agree with the pin, or loadPinnedPairing refuses the pairing.
    state.pairings.emplace(m_account.accountRef, StoredPairing{m_record, 0, false, {}});
    ASSERT_TRUE(ScrStateStoreInspector::seed(*m_store, state).ok());

    m_engine = newEngine();
    // Bound by hand, so that tests of signing do not depend on the restore working.
    Inspect::bind(*m_engine, m_account.accountRef, m_record.pinJson);
  }

  // The trust roots are those of the kit's own authority, without which none of the kit's receipts
  // would verify. The engine gets them as text and checks them on first use.
  std::unique_ptr<ScrProtocolEngine> newEngine() {
    return std::make_unique<ScrProtocolEngine>(*m_store, m_core, *m_keys, m_home.clock,
                                               ev::canonicalJson(m_account.authority.trust()));
  }

  // A restart: new store and engine objects on the same folders.
  void restart() {
    // The engine goes first, because its destructor calls cancel(), which still uses the old
    // store. The key store object stays, so the PC's keys survive the restart, while the binding
    // and any confirmation do not.
    m_engine.reset();
    m_store = m_home.open();
    m_engine = newEngine();
  }

  // The witness's checkpoint for the nonce, at an audit position and with changes of its own.
  Bytes checkpointReceipt(const std::string& nonce, std::uint64_t auditSeq,
                          const std::string& auditHash, ev::Tweaks tweaks = {}) const {
    // Tweaks are taken by value, so the nonce and position are added to a copy and the caller's
    // set stays as it was. One helper thus makes both the good checkpoints and the deliberately
    // bad ones.
    tweaks.on("checkpoint", ev::setAt("/nonce", nonce));
    tweaks.on("checkpoint", ev::setAt("/audit_seq", auditSeq));
    tweaks.on("checkpoint", ev::setAt("/audit_hash", auditHash));
    return text(ev::buildCheckpoint(m_account, tweaks).receipt.dump());
  }

  // A failed or empty lookup gives a default record. A missing pairing then shows up as a failed
  // comparison in the test instead of a bad dereference.
  PairingRecord storedRecord() {
    auto found = m_store->pairingRecord(m_account.accountRef);
    return found.ok() && found->has_value() ? (*found)->record : PairingRecord{};
  }

  // A challenge that passes every rule, for tests to change one member at a time. Its window runs
  // from 1000 ms ago to 20000 ms ahead, 21000 ms in all and under the 30000 ms limit. Tests that
  // let it expire advance the clock by exactly those 20000 ms, so the two numbers belong together.
  ev::Json payload(const std::string& challengeId) const {
    const std::uint64_t now = m_home.clock.nowUnixMs();
    return {{"version", 1},
            {"purpose", "EXCHANGE"},
            {"challenge_id", challengeId},
            {"nonce", ev::randomNonce()},
            {"user_id", m_pin.at("user_id")},
            {"device_id", m_pin.at("pc_device_id")},
            {"credential_hash", ev::sha256Hex(m_credential)},
            {"method", "POST"},
            {"path", "/v1/auth/exchange"},
            {"auth_epoch", 3},
            {"binding_epoch", m_pin.at("epoch")},
            {"issued_ms", now - 1000},
            {"expires_ms", now + 20000}};
  }

  // An empty credential stands for m_credential, the one whose hash payload() writes into the
  // challenge. The helper therefore cannot be used to try an empty credential.
  Result<AuthProof, ScrError> sign(const std::string& payloadText,
                                   std::string_view credential = {}) {
    const std::string c = credential.empty() ? m_credential : std::string(credential);
    return m_engine->signAuthChallenge(text(payloadText), SecretBytes(text(c)));
  }

  ev::Account m_account;
  std::string m_credential = "service-credential-1";
  std::function<bool()> m_duringSignature = [] { return true; };
  StateHome m_home;
  platform::UserProtect m_protect{m_home.settings.protectKeyFile};
  ScrCore m_core{std::filesystem::path(QELA_BIN_DIR)};
  std::filesystem::path m_keysFolder;
  // The order of these members matters at teardown. They are destroyed from the last to the first,
  // so the engine goes before the store, the key store and the core that its destructor's cancel()
  // still reaches.
  std::unique_ptr<platform::SoftwareKeyStorageProvider> m_provider;
  std::unique_ptr<ScrKeyStore> m_keys;
  std::unique_ptr<ScrStateStore> m_store;
  std::unique_ptr<ScrProtocolEngine> m_engine;
  Bytes m_pcSign, m_pcAgree;
  ev::Json m_pin;
  PairingRecord m_record;
};

// The pairing record is left alone and only the key store changes, so the lost binding must come
// from the comparison of the pin's PC keys with the keys actually held.
TEST_F(ScrEngineEvidenceTest, BindsToTheKitsPairingAndDropsItOnceTheSigningKeyIsReplaced) {
  const BindingStatus status = m_engine->bindingStatus();
  EXPECT_TRUE(status.bound);
  EXPECT_EQ(status.accountRef, m_account.accountRef);
  EXPECT_EQ(status.userId, m_account.userId);
  EXPECT_EQ(status.deviceId, m_account.pc->id());

  // Deletes the key files behind the key store's back.
  for (const auto& key : std::filesystem::directory_iterator(m_keysFolder)) {
    std::filesystem::remove(key.path());
  }
  // Activation now makes new keys instead of finding the old ones. The stored pin still names the
  // old public keys, so loadPinnedPairing no longer accepts the pairing.
  ASSERT_TRUE(m_keys->activateAccount(m_account.accountRef));
  EXPECT_FALSE(m_engine->bindingStatus().bound);
}

TEST_F(ScrEngineEvidenceTest, AChallengeIsSignedOnceAndItsProofVerifiesWithOpenSsl) {
  const ev::Json p = payload("challenge-1");
  const std::string canonical = ev::canonicalJson(p);
  auto proof = sign(canonical);
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(proof->challengeId, "challenge-1");
  // An ECDSA signature of 64 bytes takes 86 base64url characters without padding.
  EXPECT_EQ(proof->proof.size(), 86u);
  // The frame is built by the kit and the signature checked by OpenSSL, so an error in the core's
  // own framing cannot hide itself here.
  EXPECT_TRUE(ev::opensslVerify(m_pcSign, ev::frame("auth", p), ev::unb64(proof->proof)));
  // The same challenge again, within its window.
  EXPECT_EQ(sign(canonical).error(), ScrError::auth);
}

// Each case changes a valid challenge in one respect and says whether it may still be signed.
// Limits are tried on both sides, so a comparison that is off by one fails one of the two.
TEST_F(ScrEngineEvidenceTest, RefusesChallengesThatBreakARule) {
  const std::uint64_t now = m_home.clock.nowUnixMs();
  struct Case {
    const char* what;
    std::function<void(ev::Json&)> change;
    bool accepted;
  };
  // The accepted rows matter as much as the others: they show that the refusal beside them comes
  // from the limit and not from something else in the changed payload.
  const Case cases[] = {
      {"window of exactly 30000 ms",
       [&](ev::Json& p) {
         // From 10000 ms ago to 20000 ms ahead makes exactly 30000 ms, the longest window that is
         // taken.
         p["issued_ms"] = now - 10000;
         p["expires_ms"] = now + 20000;
       },
       true},
      {"window one millisecond too long",
       [&](ev::Json& p) {
         // One millisecond earlier makes the window 30001 ms, while the challenge is still neither
         // expired nor from the future.
         p["issued_ms"] = now - 10001;
         p["expires_ms"] = now + 20000;
       },
       false},
      {"issued one millisecond in the future", [&](ev::Json& p) { p["issued_ms"] = now + 1; },
       false},
      {"expired", [&](ev::Json& p) { p["expires_ms"] = now; }, false},
      {"refresh on the exchange path", [](ev::Json& p) { p["purpose"] = "REFRESH"; }, false},
      {"refresh on its own path",
       [](ev::Json& p) {
         // Purpose and path go together: the row before changes only the purpose and is refused,
         // this one changes both and is signed.
         p["purpose"] = "REFRESH";
         p["path"] = "/v1/auth/refresh";
       },
       true},
      {"another PC", [](ev::Json& p) { p["device_id"] = "pc-2"; }, false},
      {"another binding epoch", [](ev::Json& p) { p["binding_epoch"] = 2; }, false},
      {"another credential", [](ev::Json& p) { p["credential_hash"] = ev::sha256Hex("x"); }, false},
      {"challenge id of 100 characters",
       [](ev::Json& p) { p["challenge_id"] = std::string(100, 'c'); }, true},
      {"challenge id of 101 characters",
       [](ev::Json& p) { p["challenge_id"] = std::string(101, 'd'); }, false},
      {"challenge id with a dot", [](ev::Json& p) { p["challenge_id"] = "a.b"; }, false},
      {"nonce of 31 bytes", [](ev::Json& p) { p["nonce"] = ev::b64(ev::randomBytes(31)); }, false},
      {"a member more", [](ev::Json& p) { p["extra"] = 1; }, false},
      {"version 2", [](ev::Json& p) { p["version"] = 2; }, false},
  };
  int id = 0;
  for (const Case& c : cases) {
    // Every case gets a challenge id of its own. An accepted challenge is recorded as answered,
    // and a shared id would make later cases fail for that reason instead of the one they test.
    ev::Json p = payload("case-" + std::to_string(++id));
    c.change(p);
    EXPECT_EQ(sign(ev::canonicalJson(p)).ok(), c.accepted) << c.what;
  }
}

TEST_F(ScrEngineEvidenceTest, RefusesANonCanonicalPayloadAndCredentialsOutOfBounds) {
  const std::string canonical = ev::canonicalJson(payload("spaced"));
  // Parsing and printing again with indentation keeps every value and changes only the bytes, so
  // this refusal is about the canonical form alone.
  EXPECT_EQ(sign(ev::Json::parse(canonical).dump(1)).error(), ScrError::auth);
  EXPECT_EQ(sign(canonical, std::string(8193, 'k')).error(), ScrError::auth);
  // Neither attempt spent the challenge id: both were refused before it was recorded.
  EXPECT_TRUE(sign(canonical).ok());
}

// The hook calls cancel() on the signing thread itself. That can only work because the engine lets
// go of m_engineMutex while the key store signs; with the lock held, the call would try to take
// the same mutex twice.
TEST_F(ScrEngineEvidenceTest, ACancelDuringTheSignatureDiscardsIt) {
  m_duringSignature = [this] {
    m_engine->cancel();
    return true;
  };
  EXPECT_EQ(sign(ev::canonicalJson(payload("cancelled"))).error(), ScrError::auth);
  // The cancel cleared the binding as well, not only the signature under way.
  EXPECT_FALSE(m_engine->bindingStatus().bound);
  EXPECT_FALSE(Inspect::busy(*m_engine));

  // Bound again, the engine signs: nothing of the cancelled call is left holding it.
  m_duringSignature = [] { return true; };
  // The cancel dropped the binding, so it is set again before the next signature. The challenge id
  // is a new one, which keeps this independent of whether the cancelled id was recorded.
  Inspect::bind(*m_engine, m_account.accountRef, m_record.pinJson);
  EXPECT_TRUE(sign(ev::canonicalJson(payload("after-cancel"))).ok());
}

TEST_F(ScrEngineEvidenceTest, ASignatureFinishedAfterTheWindowIsDiscarded) {
  // The challenge is in its window when the signature starts and stands exactly at expires_ms when
  // it ends. The expiry instant itself no longer counts as inside, so the finished signature must
  // be thrown away.
  m_duringSignature = [this] {
    m_home.clock.advance(20000);
    return true;
  };
  EXPECT_EQ(sign(ev::canonicalJson(payload("late"))).error(), ScrError::auth);
}

// A challenge made by an independent script with fixed times: the core's canonical form and
// frame must be the script's bytes, and the proof must verify over the script's frame, so a
// misreading that the core and the kit share cannot pass.
TEST_F(ScrEngineEvidenceTest, TheGoldenChallengeIsSignedOverTheScriptsFrameAtItsFixedTime) {
  // The file is found through a folder set at build time. Its absence is reported as such and not
  // as a failed signature.
  std::ifstream in(std::string(QELA_GOLDEN_DIR) + "/auth_challenge.json");
  ASSERT_TRUE(in) << "the golden file is missing";
  const ev::Json golden = ev::Json::parse(in);
  const std::string payloadText = golden.at("payload");
  Bytes frame;
  const std::string frameHex = golden.at("frame_hex");
  // The frame's hex is decoded here, two digits at a time, and not with the host's own hex code:
  // "0a" gives the byte 10.
  for (std::size_t i = 0; i + 1 < frameHex.size(); i += 2) {
    frame.push_back(static_cast<std::uint8_t>(std::stoi(frameHex.substr(i, 2), nullptr, 16)));
  }
  // The fixture itself: the script's signature verifies over its frame under its key.
  ASSERT_TRUE(ev::opensslVerify(ev::unb64(golden.at("signer_spki").get<std::string>()), frame,
                                ev::unb64(golden.at("signature").get<std::string>())));
  // The golden payload is fixed, so the fixture has to fit it: clock, user, device and epoch. If
  // one of these fails, the kit and the golden file have drifted apart, and the engine is not to
  // blame.
  ASSERT_EQ(m_home.clock.nowUnixMs(), golden.at("now_ms").get<std::uint64_t>());
  ASSERT_EQ(m_pin.at("user_id"), "user-1");
  ASSERT_EQ(m_pin.at("pc_device_id"), "pc-1");
  ASSERT_EQ(m_pin.at("epoch"), 1);

  // The script's payload is already canonical, so the core must give it back byte for byte.
  EXPECT_EQ(m_engine->canonicalBytes(payloadText), text(payloadText));
  EXPECT_EQ(m_engine->domainBytes("auth", payloadText), frame);
  const std::string credential = golden.at("credential");
  // The script's own credential goes along, because the credential hash inside the fixed payload
  // was made from it and not from m_credential.
  auto proof = sign(payloadText, credential);
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(proof->challengeId, "golden-challenge-1");
  // The script signed with a key of its own, so the signatures are not compared. The engine's
  // proof is verified instead, over the script's frame and under the PC's key.
  EXPECT_TRUE(ev::opensslVerify(m_pcSign, frame, ev::unb64(proof->proof)));

  // After a restart the record of answered ids is gone; the expiry still refuses a replay.
  restart();
  // A restart leaves the engine unbound. Without this the refusal below would come from the
  // missing binding and say nothing about the expiry.
  Inspect::bind(*m_engine, m_account.accountRef, m_record.pinJson);
  m_home.clock.advance(20000);
  EXPECT_EQ(sign(payloadText, credential).error(), ScrError::auth);
}

// Walks the normal way back to a binding after a restart, then tries to go backwards. The stored
// pin moves with an accepted checkpoint, and that new position is what the next one is measured
// against.
TEST_F(ScrEngineEvidenceTest, AfterARestartACheckpointRestoresTheBindingAndTheAuditNeverMovesBack) {
  restart();
  EXPECT_FALSE(m_engine->bindingStatus().bound);

  // One step past the stored position, with a random hash, so that the change can be seen in the
  // pin afterwards.
  const std::uint64_t seq = m_record.auditSeq + 1;
  const std::string hash = ev::randomHashText();
  auto start = m_engine->beginRestore(m_account.accountRef);
  ASSERT_TRUE(start.ok());
  // A nonce of 32 bytes is 43 base64url characters.
  EXPECT_EQ(start->checkpointNonce.size(), 43u);
  EXPECT_EQ(static_cast<std::uint64_t>(start->expiresMs), m_home.clock.nowUnixMs() + 30000);
  auto restored = m_engine->finishRestore(checkpointReceipt(start->checkpointNonce, seq, hash));
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(restored->bound);
  EXPECT_EQ(restored->userId, m_account.userId);
  EXPECT_EQ(restored->deviceId, m_account.pc->id());
  EXPECT_TRUE(m_engine->bindingStatus().bound);
  // The stored pin carries the checkpoint's position, in canonical form.
  ev::Json moved = m_pin;
  // Only these two members may differ from the old pin. Comparing the whole canonical text shows
  // that the checkpoint changed nothing else.
  moved["audit_seq"] = seq;
  moved["audit_hash"] = hash;
  EXPECT_EQ(bytesToString(storedRecord().pinJson), ev::canonicalJson(moved));
  EXPECT_EQ(storedRecord().auditSeq, seq);

  // A checkpoint of an older position is refused, and the process is left unbound.
  m_account.pin = moved;
  // This start is made while the engine is still bound. The kit's account already holds the moved
  // pin, so the sequence number below, one too low, is what sets the receipt apart from an
  // acceptable one.
  start = m_engine->beginRestore(m_account.accountRef);
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(
      m_engine
          ->finishRestore(checkpointReceipt(start->checkpointNonce, seq - 1, ev::randomHashText()))
          .error(),
      ScrError::restore);
  EXPECT_FALSE(m_engine->bindingStatus().bound);
  // The refused checkpoint must not have written anything: the stored position is still the one
  // reached before.
  EXPECT_EQ(storedRecord().auditSeq, seq);
}

TEST_F(ScrEngineEvidenceTest, RestoreRefusesLateWindowsStaleNoncesAndReceiptsThatAreNotOneObject) {
  // All checkpoints name the position the pin already has, so an accepted case leaves the stored
  // pin as it was and does not influence the cases after it.
  const std::uint64_t seq = m_record.auditSeq;
  const std::string hash = m_pin.at("audit_hash").get<std::string>();
  struct Case {
    const char* what;
    // The function gets both nonces of a case: that of the newest start, which counts, and that of
    // the start it replaced.
    std::function<Bytes(const std::string& nonce, const std::string& firstNonce)> receipt;
    std::uint64_t waitMs;
    bool accepted;
  };
  // Where the checkpoint's expiry matters, it is issued 2 ms after the start, so the core takes
  // its lifetime and only the window decides.
  const std::uint64_t now = m_home.clock.nowUnixMs();
  // The first row shows that standing still is allowed: the same position restores, only an older
  // one does not. The others each break one rule of the window, the nonce, the signature or the
  // receipt's form.
  const Case cases[] = {
      {"the stored position again", [&](auto& n, auto&) { return checkpointReceipt(n, seq, hash); },
       0, true},
      {"expires at the window's end",
       [&](auto& n, auto&) {
         // Issued at now + 2 and expiring at now + 30000, the receipt lives 29998 ms and ends
         // together with the window. The case waits 2 ms, so it is not presented before its issue
         // time.
         ev::Tweaks t("checkpoint", ev::setAt("/expires_at", now + 30000));
         t.on("checkpoint", ev::setAt("/issued_at", now + 2));
         return checkpointReceipt(n, seq, hash, t);
       },
       2, true},
      {"expires a millisecond after the window",
       [&](auto& n, auto&) {
         // This one lives 29999 ms, still no more than 30000, but ends at now + 30001. Only the
         // comparison with the end of the restore window can refuse it.
         ev::Tweaks t("checkpoint", ev::setAt("/expires_at", now + 30001));
         t.on("checkpoint", ev::setAt("/issued_at", now + 2));
         return checkpointReceipt(n, seq, hash, t);
       },
       2, false},
      {"finished 30001 ms after the start",
       [&](auto& n, auto&) { return checkpointReceipt(n, seq, hash); }, 30001, false},
      {"the nonce of an earlier start",
       [&](auto&, auto& first) { return checkpointReceipt(first, seq, hash); }, 0, false},
      {"a signature the witness did not make",
       [&](auto& n, auto&) {
         // Everything in the checkpoint is right except the signature, which leaves its
         // verification as the only reason to refuse.
         return checkpointReceipt(n, seq, hash, {"checkpoint_receipt", ev::breakSignature()});
       },
       0, false},
      {"a receipt with a member for the request after it",
       [&](auto& n, auto&) {
         // The receipt is a whole object followed by a further member. Pasted unparsed into a
         // larger JSON request, that tail would become a member of the request, so the engine has
         // to insist on one object and nothing after it.
         Bytes r = checkpointReceipt(n, seq, hash);
         const std::string extra = R"(,"op":"lock")";
         r.insert(r.end(), extra.begin(), extra.end());
         return r;
       },
       0, false},
      {"an array",
       [&](auto& n, auto&) {
         // Valid JSON around a valid receipt, but an array and not an object.
         Bytes r = text("[");
         const Bytes inner = checkpointReceipt(n, seq, hash);
         r.insert(r.end(), inner.begin(), inner.end());
         r.push_back(']');
         return r;
       },
       0, false},
  };
  for (const Case& c : cases) {
    // Earlier cases moved the clock forward. It goes back to the same instant because the expiry
    // times in the table were computed from it.
    m_home.clock.setUnixMs(now);
    // Two starts in a row: the second replaces the first, whose nonce is kept for the case that
    // tries to use it.
    auto first = m_engine->beginRestore(m_account.accountRef);
    auto start = m_engine->beginRestore(m_account.accountRef);
    ASSERT_TRUE(first.ok() && start.ok()) << c.what;
    m_home.clock.advance(c.waitMs);
    const Bytes receipt = c.receipt(start->checkpointNonce, first->checkpointNonce);
    EXPECT_EQ(m_engine->finishRestore(receipt).ok(), c.accepted) << c.what;
    // The binding must follow the outcome in both directions: an accepted receipt binds, a refused
    // one leaves the process unbound.
    EXPECT_EQ(m_engine->bindingStatus().bound, c.accepted) << c.what;
    // The window is spent whatever the outcome.
    EXPECT_EQ(m_engine->finishRestore(receipt).error(), ScrError::restore) << c.what;
  }
}

TEST_F(ScrEngineEvidenceTest,
       AFrozenCeremonyIsReportedAcrossARestartAndConfirmedWithTheNewestNonce) {
  // Without a frozen ceremony the status is an ordinary answer, while beginning a confirmation is
  // an error, since there is nothing to confirm.
  EXPECT_EQ(*m_engine->frozenCeremonyStatus(), R"({"frozen":false})");
  EXPECT_EQ(m_engine->beginConfirmation().error(), ScrError::ceremony);

  const ev::Transition t = ev::buildTransition(m_account, {.purpose = "REPLACE"});
  // The sample supplies the other fields. Its ceremony text is replaced by a real one so that the
  // status has an operation id to report.
  FrozenCeremony frozen = sampleFrozen(m_account.accountRef, false);
  frozen.ceremonyJson = text(ev::canonicalJson(t.body));
  ScrState state;  // a ceremony is frozen only for an account not yet paired
  state.frozenCeremony = frozen;
  // Seeding replaces the whole state, so the pairing made in SetUp is gone as well.
  ASSERT_TRUE(ScrStateStoreInspector::seed(*m_store, state).ok());
  restart();  // no longer live, still reported
  const std::string operationId = t.body.at("operation_id");
  // Compared as one exact text, so the order of the members counts too. The ceremony is reported
  // as the base64url form of its stored canonical bytes.
  EXPECT_EQ(*m_engine->frozenCeremonyStatus(),
            R"({"frozen":true,"accountRef":")" + m_account.accountRef + R"(","operationId":")" +
                operationId + R"(","originalCeremony":")" + ev::b64(ev::canonicalJson(t.body)) +
                R"(","auditPrepared":false})");

  // Two confirmations are begun, and the second replaces the first. The helper further down must
  // hand out the second one's nonce.
  auto first = m_engine->beginConfirmation();
  auto second = m_engine->beginConfirmation();
  ASSERT_TRUE(first.ok() && second.ok());
  const ev::Json answer = ev::Json::parse(*second);
  EXPECT_EQ(answer.at("operationId"), operationId);
  // No audit has been prepared for this ceremony, so both hashes are reported as zeros and the
  // sequence as 0.
  EXPECT_EQ(answer.at("evidenceHash"), ev::kZeroHash);
  EXPECT_EQ(answer.at("auditHash"), ev::kZeroHash);
  EXPECT_EQ(answer.at("auditSeq"), 0);
  EXPECT_EQ(answer.at("expiresMs"), m_home.clock.nowUnixMs() + 30000);
  const std::string nonce = answer.at("nonce");
  EXPECT_EQ(nonce.size(), 43u);
  EXPECT_NE(ev::Json::parse(*first).at("nonce"), nonce);
  // Only the newest nonce is handed on, once.
  EXPECT_EQ(Inspect::takeConfirmationNonce(*m_engine, frozen), "\"" + nonce + "\"");
  EXPECT_EQ(Inspect::takeConfirmationNonce(*m_engine, frozen), std::nullopt);
}

TEST_F(ScrEngineEvidenceTest, AnUnreadableStateIsAFailureNotAnEmptyCeremonyStatus) {
  const std::filesystem::path stateFile =
      m_home.settings.dataFolder / "QELA" / "SCR" / "state-v1.bin";
  // The path is spelled out here, so it is checked first: opened for reading and writing, a
  // missing file would not be created and the damage below would quietly not happen.
  ASSERT_TRUE(std::filesystem::exists(stateFile));
  {
    std::fstream f(stateFile, std::ios::in | std::ios::out | std::ios::binary);
    // One byte in the middle of the file is overwritten and the length stays the same, so the
    // store has to notice changed content, not a short file.
    f.seekp(40);
    f.put('\x5a');
  }
  restart();
  // Answering that nothing is frozen would hide a ceremony that may well exist, so the failure has
  // to reach the caller as an error.
  EXPECT_EQ(m_engine->frozenCeremonyStatus().error(), ScrError::ceremony);
}

TEST_F(ScrEngineEvidenceTest, ConfirmationRefusesClocksOutsideExactJsonIntegers) {
  ScrState state;
  state.frozenCeremony = sampleFrozen(m_account.accountRef, true);
  ASSERT_TRUE(ScrStateStoreInspector::seed(*m_store, state).ok());
  // 9007199254740991 is 2^53 - 1, the largest integer up to which a double holds every whole
  // number exactly. The answer contains now + 30000, so the last usable clock value lies 30000
  // below it.
  const std::uint64_t last = 9007199254740991ULL - 30000;
  const struct {
    std::uint64_t nowMs;
    // At last the expiry is exactly 2^53 - 1 and is accepted; one millisecond later it would be
    // 2^53. A clock at 0 is refused, a clock at 1 is not.
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {last, true}, {last + 1, false}};
  for (const auto& c : cases) {
    m_home.clock.setUnixMs(c.nowMs);
    EXPECT_EQ(m_engine->beginConfirmation().ok(), c.accepted) << c.nowMs;
  }
  // A prepared audit reports its position.
  m_home.clock.setUnixMs(m_account.nowMs);
  auto answer = m_engine->beginConfirmation();
  ASSERT_TRUE(answer.ok());
  const ev::Json prepared = ev::Json::parse(*answer);
  std::string evidenceHash, auditHash;
  // 32 repetitions of two digits give the 64 digits of a hash whose bytes are all 0x52 or all
  // 0x53, the values the prepared sample is expected to carry.
  for (int i = 0; i < 32; ++i) evidenceHash += "52", auditHash += "53";
  EXPECT_EQ(prepared.at("evidenceHash"), evidenceHash);
  EXPECT_EQ(prepared.at("auditHash"), auditHash);
  EXPECT_EQ(prepared.at("auditSeq"), 8);
}

// Aborts before and after the audit was prepared, on the witness's receipts forged by the kit.
TEST_F(ScrEngineEvidenceTest, AnAbortBoundToTheNewestConfirmationEndsTheCeremonyForGood) {
  struct Case {
    const char* what;
    bool afterEvidence;
    bool confirmed;
    bool firstNonce;  // the receipt names the confirmation that a later one replaced
    std::uint64_t waitMs;
    bool accepted;
  };
  // The first two rows end the ceremony, one on each side of the audit. The other three each spoil
  // the confirmation in a different way, and the ceremony must remain.
  const Case cases[] = {
      {"before the audit", false, true, false, 0, true},
      {"after the audit", true, true, false, 0, true},
      {"without a confirmation", false, false, false, 0, false},
      {"bound to a replaced confirmation", true, true, true, 0, false},
      {"when the confirmation has expired", true, true, false, 30000, false},
  };
  m_account.pin = nullptr;  // an initial ceremony: the account is not paired yet
  for (const Case& c : cases) {
    // The last case lets 30000 ms pass, and every case has to start from the kit's time, so the
    // clock is set back on each round.
    m_home.clock.setUnixMs(m_account.nowMs);
    // Made once only to learn the body and the expected values of a ceremony; its receipt is not
    // used, since the engine's nonce is not known yet.
    const ev::Abort made = ev::buildAbort(m_account, "ENROLL", c.afterEvidence);
    FrozenCeremony frozen = sampleFrozen(m_account.accountRef, c.afterEvidence);
    frozen.ceremonyJson = text(ev::canonicalJson(made.body));
    if (c.afterEvidence) {
      // After the evidence the frozen ceremony must stand at the audit position the receipt names,
      // so the kit's values replace the sample's.
      frozen.evidenceHash = fromHex(made.expected.at("evidence_hash"));
      frozen.auditSeq = made.expected.at("audit_seq");
      frozen.auditHash = fromHex(made.expected.at("audit_hash"));
    }
    ScrState state;
    state.frozenCeremony = frozen;
    ASSERT_TRUE(ScrStateStoreInspector::seed(*m_store, state).ok()) << c.what;
    // Without a confirmation the receipt carries a random nonce. It is well formed but answers
    // nothing the engine asked.
    std::string nonce = ev::randomNonce();
    if (c.confirmed) {
      auto first = m_engine->beginConfirmation();
      ASSERT_TRUE(first.ok()) << c.what;
      nonce = ev::Json::parse(*first).at("nonce");
      // The second start replaces the first, while nonce keeps the first one's value, so the
      // receipt answers a confirmation that no longer exists.
      if (c.firstNonce) {
        ASSERT_TRUE(m_engine->beginConfirmation().ok());
      }
    }
    // The same ceremony and audit, bound to the engine's nonce.
    ev::Json expected = made.expected;
    expected["nonce"] = nonce;
    // buildAbort would make a new ceremony on each call. The two tweaks put back the body and the
    // expected values of the first one, so the receipt is about the ceremony that was frozen and
    // only its nonce is new.
    const ev::Abort receipt = ev::buildAbort(m_account, "ENROLL", c.afterEvidence,
                                             ev::Tweaks("body", [&](ev::Json& b) {
                                               b = made.body;
                                             }).on("expected", [&](ev::Json& e) { e = expected; }));
    // 30000 ms is the full length of the confirmation window. Its end is already outside, as
    // takeConfirmationNonce tests with >=.
    m_home.clock.advance(c.waitMs);
    auto answer = m_engine->completeAbortCeremony(text(receipt.receipt.dump()));
    ASSERT_EQ(answer.ok(), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(*answer, R"({"aborted":true,"accountRef":")" + m_account.accountRef +
                             R"(","operationId":")" +
                             made.body.at("operation_id").get<std::string>() +
                             R"(","bound":false})")
          << c.what;
      EXPECT_EQ(*m_engine->frozenCeremonyStatus(), R"({"frozen":false})") << c.what;
    } else {
      // A refused abort leaves the ceremony in place, so the caller can begin another confirmation
      // and try again.
      EXPECT_EQ(ev::Json::parse(*m_engine->frozenCeremonyStatus()).at("frozen"), true) << c.what;
    }
  }
}

// The prepared audit entry of a kit-made ceremony, its hash computed here with the kit's
// canonical form: "QELA-AUDIT|1\n" then the canonical proposal, no framing.
TEST_F(ScrEngineEvidenceTest, ThePreparedAuditIsFrozenOnlyWhenItDescribesThisCeremonyAndEvidence) {
  m_account.pin = nullptr;
  const ev::Transition t = ev::buildTransition(m_account, {.purpose = "ENROLL"});
  // Made over the kit's evidence with the pairing tag, not the lock tag.
  const std::string evidenceHash = ev::domainHash("transition-evidence", t.evidence);
  // Computes the hash anew for whatever proposal it is given. A case that changes the proposal
  // therefore still has a matching hash, and only the rule about the changed member can refuse it.
  const auto entryFor = [&](const ev::Json& proposal) {
    return ev::Json{{"operation_id", t.body.at("operation_id")},
                    {"evidence_hash", evidenceHash},
                    {"audit_proposal", proposal},
                    {"audit_hash", ev::sha256Hex("QELA-AUDIT|1\n" + ev::canonicalJson(proposal))},
                    {"prepared", true}};
  };
  // The one proposal that fits: its time is the ceremony's issue time, its subject the account and
  // its evidence hash that of the evidence handed in. The rows below copy it and change one
  // member.
  const ev::Json proposal = {{"seq", 5},
                             {"at", t.body.at("issued_at")},
                             {"event", "ENROLL"},
                             {"subject_ref", m_account.accountRef},
                             {"evidence_hash", evidenceHash},
                             {"prev_hash", ev::kZeroHash}};
  struct Case {
    const char* what;
    std::function<void(ev::Json& entry, ev::Json& evidence)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"as the service prepared it", [](ev::Json&, ev::Json&) {}, true},
      {"the hash in upper case",
       [](ev::Json& e, ev::Json&) {
         // The same hash value in other letters. Hashes are compared as text, so only the
         // lower-case spelling is taken.
         std::string h = e.at("audit_hash");
         for (char& ch : h) ch = static_cast<char>(std::toupper(ch));
         e["audit_hash"] = h;
       },
       false},
      {"prepared as 1", [](ev::Json& e, ev::Json&) { e["prepared"] = 1; }, false},
      {"sequence 0",
       [&](ev::Json& e, ev::Json&) {
         // An entry's sequence cannot be 0; an unprepared ceremony reports 0 as its audit
         // position.
         ev::Json p = proposal;
         p["seq"] = 0;
         e = entryFor(p);
       },
       false},
      {"a proposal with a member more",
       [&](ev::Json& e, ev::Json&) {
         // The member set is exact: an unknown member is refused even though the hash covers it
         // correctly.
         ev::Json p = proposal;
         p["extra"] = 1;
         e = entryFor(p);
       },
       false},
      {"a previous hash of 63 digits",
       [&](ev::Json& e, ev::Json&) {
         // One digit short of the 64 that a hash has.
         ev::Json p = proposal;
         p["prev_hash"] = std::string(63, '0');
         e = entryFor(p);
       },
       false},
      {"another time",
       [&](ev::Json& e, ev::Json&) {
         // One millisecond off the ceremony's issue time, which the entry has to repeat exactly.
         ev::Json p = proposal;
         p["at"] = t.body.at("issued_at").get<std::uint64_t>() + 1;
         e = entryFor(p);
       },
       false},
      {"evidence certifying another ceremony",
       [](ev::Json&, ev::Json& evidence) {
         // The certificate's payload is taken out, given another nonce and put back. It then
         // speaks of a different ceremony than the frozen one, and the evidence no longer has the
         // hash named in the entry.
         ev::Json body = ev::payloadOf(evidence.at("certificate"));
         body["nonce"] = ev::randomNonce();
         evidence["certificate"]["payload_bytes"] = ev::b64(ev::canonicalJson(body));
       },
       false},
  };
  for (const Case& c : cases) {
    // Every case begins with the ceremony frozen but not prepared, because an accepted case leaves
    // a prepared one behind and that cannot be prepared twice.
    FrozenCeremony frozen = sampleFrozen(m_account.accountRef, false);
    frozen.ceremonyJson = text(ev::canonicalJson(t.body));
    ScrState state;
    state.frozenCeremony = frozen;
    ASSERT_TRUE(ScrStateStoreInspector::seed(*m_store, state).ok()) << c.what;
    ev::Json entry = entryFor(proposal);
    ev::Json evidence = t.evidence;
    c.change(entry, evidence);
    // White space in the texts does not matter: the canonical forms are hashed.
    auto answer = m_engine->freezePreparedAudit(text(entry.dump(2)), text(evidence.dump(1)));
    ASSERT_EQ(answer.ok(), c.accepted) << c.what;
    if (!c.accepted) continue;
    const ev::Json result = ev::Json::parse(*answer);
    EXPECT_EQ(result.at("evidenceHash"), evidenceHash);
    EXPECT_EQ(result.at("auditSeq"), 5);
    EXPECT_EQ(result.at("auditHash"), entry.at("audit_hash"));
    EXPECT_EQ(ev::Json::parse(*m_engine->frozenCeremonyStatus()).at("auditPrepared"), true);
    // Once prepared, never again.
    EXPECT_EQ(m_engine->freezePreparedAudit(text(entry.dump()), text(evidence.dump())).error(),
              ScrError::ceremony);
  }
}

// The kit is service, phone and witness of a first pairing; the PC's part is the host's own key
// store: its key hashes in the body and attestations, its signature in the certificate.
class ScrCeremonyCompletionTest : public ScrEngineEvidenceTest {
 public:
  // The kit builds a transition with PC keys of its own, so every place that names them is changed
  // on the way: body, attestations, key list and certificate. Leaving one out would make the parts
  // contradict each other and the core refuse the evidence.
  ev::Transition enrol(bool withConfirmation) {
    m_account.pin = nullptr;
    const std::string signHash = ev::sha256Hex(m_pcSign);
    const std::string agreeHash = ev::sha256Hex(m_pcAgree);
    const std::string pcId = m_account.pc->id();
    ev::TransitionSpec spec{.purpose = "ENROLL", .withConfirmation = withConfirmation};
    // Shared between two tweaks: the body tweak stores the finished body here, and the certificate
    // tweak, which runs later, signs it. The lambdas hold the pointer by value.
    auto body = std::make_shared<ev::Json>();
    spec.tweaks.on("body", [=](ev::Json& b) {
      b["pc"]["signing_key_sha256"] = signHash;
      b["pc"]["agreement_key_sha256"] = agreeHash;
      *body = b;
    });
    spec.tweaks.on("attestation:" + pcId + "/SIGN", ev::setAt("/key_hash", signHash));
    spec.tweaks.on("attestation:" + pcId + "/AGREE", ev::setAt("/key_hash", agreeHash));
    spec.tweaks.on("keys", [&](ev::Json& keys) {
      for (ev::Json& k : keys) {
        // The list also contains the phone's keys, which stay the kit's.
        if (k.at("device_id") != pcId) continue;
        k["spki"] = ev::b64(k.at("role") == "SIGN" ? m_pcSign : m_pcAgree);
      }
    });
    spec.tweaks.on("certificate", [&, body, pcId, signHash](ev::Json& cert) {
      // The host's key store signs the kit's frame of the body. The kit does not have the PC's
      // private key, so this proof cannot be made on its side.
      auto signature = m_keys->signPair(m_account.accountRef, ev::frame("pair", *body));
      ASSERT_TRUE(signature.has_value());
      ev::Json& list = cert["signatures"];
      for (ev::Json& proof : list) {
        if (proof.at("signer_id") != pcId) continue;
        proof["key_hash"] = signHash;
        proof["signature"] = ev::b64(*signature);
      }
      // The list is kept in the order of the key hashes. Putting in the PC's real hash may have
      // broken that order, so the list is sorted again.
      std::sort(list.begin(), list.end(), [](const ev::Json& a, const ev::Json& b) {
        return a.at("key_hash").get<std::string>() < b.at("key_hash").get<std::string>();
      });
    });
    return ev::buildTransition(m_account, spec);
  }

  // Frozen by this store, then audit-prepared at the transition's audit position.
  FrozenCeremony freezeAndPrepare(const ev::Transition& t) {
    // The state is emptied first, because a first ceremony belongs to an account without a pairing
    // and SetUp seeded one.
    EXPECT_TRUE(ScrStateStoreInspector::seed(*m_store, ScrState{}).ok());
    FrozenCeremony f;
    f.accountRef = m_account.accountRef;
    f.ceremonyJson = text(ev::canonicalJson(t.body));
    f.deadlineTicks = m_home.clock.ticksMs() + 200000;
    // Frozen through the store and not seeded into the state. Only a ceremony frozen by the
    // running store is live, and a live one may be completed without a confirmation.
    EXPECT_TRUE(m_store->freezeCeremony(f).ok());
    auto stored = m_store->frozenCeremony();
    EXPECT_TRUE(stored.ok() && stored->has_value());
    // Read back instead of using f again, so that the preparation starts from the ceremony exactly
    // as the store holds it.
    const FrozenCeremony frozen = (*stored)->ceremony;
    FrozenCeremony prepared = frozen;
    prepared.auditPrepared = true;
    prepared.evidenceJson = text(ev::canonicalJson(t.evidence));
    // A mere placeholder: the preparation goes straight to the store here, past the engine's
    // freezePreparedAudit and its checks of the entry.
    prepared.auditEntryJson = text(R"({"seq":1})");
    prepared.evidenceHash = fromHex(ev::domainHash("transition-evidence", t.evidence));
    prepared.auditSeq = t.expected.at("audit_seq");
    prepared.auditHash = fromHex(t.expected.at("audit_hash"));
    // The store gets both versions, the one it holds and the one to follow it.
    EXPECT_TRUE(m_store->attachPreparedAudit(frozen, prepared).ok());
    return prepared;
  }

  // The pin a correct verifier gives, with the PC's keys of the key store.
  ev::Json expectedPin(const ev::Transition& t) const {
    // The kit's new pin still names its own PC keys. Only the two public keys have to be
    // exchanged; the other members are the same for the host.
    ev::Json pin = t.newPin;
    pin["pc_sign_spki"] = ev::b64(m_pcSign);
    pin["pc_agree_spki"] = ev::b64(m_pcAgree);
    return pin;
  }
};

// Nothing is restarted between freezing and completion, so the ceremony is still live and passing
// nullptr for the confirmation is enough.
TEST_F(ScrCeremonyCompletionTest, AnAuditPreparedCeremonyCompletesIntoTheBoundFirstPairing) {
  const ev::Transition t = enrol(false);
  freezeAndPrepare(t);
  auto done =
      m_engine->completeInitialCeremony(text(t.evidence.dump()), text(t.witness.dump()), nullptr);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, R"({"bound":true,"accountRef":")" + m_account.accountRef + R"(","certHash":")" +
                       t.certHash + R"(","userId":")" + m_account.userId + R"(","deviceId":")" +
                       m_account.pc->id() + R"("})");
  EXPECT_TRUE(m_engine->bindingStatus().bound);
  // The canonical text of the whole pin is compared, which covers the audit position, the epochs
  // and all four keys at once.
  EXPECT_EQ(bytesToString(storedRecord().pinJson), ev::canonicalJson(expectedPin(t)));
  EXPECT_EQ(*m_engine->frozenCeremonyStatus(), R"({"frozen":false})");
}

TEST_F(ScrCeremonyCompletionTest, AfterARestartOnlyAConfirmationForTheNewestNonceCompletes) {
  const ev::Transition t = enrol(true);
  freezeAndPrepare(t);
  restart();  // the ceremony is no longer live
  const Bytes evidence = text(t.evidence.dump());
  const Bytes witness = text(t.witness.dump());
  EXPECT_EQ(m_engine->completeInitialCeremony(evidence, witness, nullptr).error(),
            ScrError::ceremony);

  auto first = m_engine->beginConfirmation();
  ASSERT_TRUE(first.ok());
  // Takes the nonce from the engine's answer and has the witness sign the same confirmation again
  // with it. Only the nonce differs, so a refusal can be traced to it.
  const auto confirmationFor = [&](const std::string& answer) {
    const std::string nonce = ev::Json::parse(answer).at("nonce");
    return text(ev::resign(t.confirmation, "transition-confirmation",
                           m_account.authority.key(ev::Role::witness), ev::setAt("/nonce", nonce))
                    .dump());
  };
  // Made from the first answer just before the second start replaces it. The signature is good and
  // only the nonce is out of date.
  const Bytes stale = confirmationFor(*first);
  auto second = m_engine->beginConfirmation();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(m_engine->completeInitialCeremony(evidence, witness, &stale).error(),
            ScrError::ceremony);
  // The failed call used the confirmation up.
  const Bytes current = confirmationFor(*second);
  // This confirmation answered the newest nonce correctly, yet comes too late:
  // takeConfirmationNonce had removed that nonce before the stale receipt was compared with it.
  EXPECT_EQ(m_engine->completeInitialCeremony(evidence, witness, &current).error(),
            ScrError::ceremony);

  auto third = m_engine->beginConfirmation();
  ASSERT_TRUE(third.ok());
  const Bytes fresh = confirmationFor(*third);
  ASSERT_TRUE(m_engine->completeInitialCeremony(evidence, witness, &fresh).ok());
  EXPECT_TRUE(m_engine->bindingStatus().bound);
  EXPECT_EQ(bytesToString(storedRecord().pinJson), ev::canonicalJson(expectedPin(t)));
}

// The same ceremony, a logout, a restore and a challenge, all through the pairing channel.
class PairChannelHost final : public ChannelHost {
 public:
  explicit PairChannelHost(ScrProtocolEngine& engine) : m_engine(engine) {}
  bool tpmProviderHardware() override { return false; }
  bool corePresent() override { return true; }
  // This is where the channel's cancel arrives, so the tests can log out the way a client does.
  void cancelOperations() override { m_engine.cancel(); }
  PairingOperations* pairing() override { return &m_engine; }

 private:
  ScrProtocolEngine& m_engine;
};

TEST_F(ScrCeremonyCompletionTest, ACeremonyRestoreAndChallengeRunThroughThePairingChannel) {
  using channels::ChannelMap;
  using channels::ChannelValue;
  const ev::Transition t = enrol(true);
  freezeAndPrepare(t);
  restart();
  PairChannelHost host(*m_engine);
  const auto call = [&](std::string_view method, ChannelMap args = {}) {
    return handlePairCall(host, method, ChannelValue(std::move(args)));
  };
  // Gives an empty string when the call failed or the value is absent. Tests that check the length
  // then fail with a message and do not read from a failed result.
  const auto textOf = [](const channels::MethodResult& r, std::string_view key) {
    const ChannelValue* v = r.isSuccess() ? r.value().find(key) : nullptr;
    return v != nullptr && v->asString() != nullptr ? *v->asString() : std::string();
  };

  const auto status = call("frozenCeremonyStatus");
  ASSERT_TRUE(status.isSuccess());
  // The audit preparation was made before the restart, so it has to come out of the stored state.
  EXPECT_EQ(*status.value().find("auditPrepared"), ChannelValue(true));
  const auto confirmation = call("beginConfirmation");
  const std::string nonce = textOf(confirmation, "nonce");
  ASSERT_EQ(nonce.size(), 43u);
  const Bytes receipt =
      text(ev::resign(t.confirmation, "transition-confirmation",
                      m_account.authority.key(ev::Role::witness), ev::setAt("/nonce", nonce))
               .dump());
  // All three parts are passed, since the restart took away the live ceremony and with it the
  // right to complete without a confirmation.
  const auto completed = call("completeInitialCeremony", {{"evidence", text(t.evidence.dump())},
                                                          {"witness", text(t.witness.dump())},
                                                          {"confirmation", receipt}});
  ASSERT_TRUE(completed.isSuccess()) << completed.errorCode();
  EXPECT_EQ(*completed.value().find("bound"), ChannelValue(true));

  // The logout ends the binding but not the pairing, which is why the restore below can bring the
  // same account back without a new ceremony.
  ASSERT_TRUE(call("cancel").isSuccess());
  EXPECT_EQ(call("bindingStatus").value(), ChannelValue(ChannelMap{{"bound", false}}));
  // The kit builds its checkpoint from the account's pin, so it needs the one the host has just
  // stored, with the PC's real keys.
  m_account.pin = expectedPin(t);
  const auto begun = call("beginRestore", {{"accountRef", m_account.accountRef}});
  const std::string checkpointNonce = textOf(begun, "checkpointNonce");
  ASSERT_EQ(checkpointNonce.size(), 43u) << begun.errorCode();
  const auto restored =
      call("finishRestore",
           {{"checkpointReceipt", checkpointReceipt(checkpointNonce, t.expected.at("audit_seq"),
                                                    t.expected.at("audit_hash"))}});
  ASSERT_TRUE(restored.isSuccess()) << restored.errorCode();
  EXPECT_EQ(*restored.value().find("bound"), ChannelValue(true));

  // Set before the payload is built, because payload() hashes this member and the call below must
  // send the same credential.
  m_credential = "channel-credential";
  const ev::Json challenge = payload("via-channel");
  const auto proof = call(
      "signAuthChallenge",
      {{"payloadBytes", text(ev::canonicalJson(challenge))}, {"credential", text(m_credential)}});
  ASSERT_TRUE(proof.isSuccess()) << proof.errorCode();
  EXPECT_TRUE(
      ev::opensslVerify(m_pcSign, ev::frame("auth", challenge), ev::unb64(textOf(proof, "proof"))));
}

// A first pairing from its very start: the engine prepares, begins and signs through the pairing
// channel while the kit, as service, phone and witness, builds the ceremony around the PC's
// answers. The kit's own attestation challenges and the service's audit entry are computed apart
// from the host.
class ScrInitialCeremonyTest : public ScrCeremonyCompletionTest {
 public:
  void SetUp() override {
    ScrCeremonyCompletionTest::SetUp();
    // The base class may have skipped, in which case there is no store and no engine to work with.
    if (IsSkipped()) return;
    m_account.pin = nullptr;
    // The pairing of the base fixture is removed and the engine renewed, so every test starts
    // unpaired and unbound, as a first ceremony requires.
    ASSERT_TRUE(ScrStateStoreInspector::seed(*m_store, ScrState{}).ok());
    restart();
    m_host = std::make_unique<PairChannelHost>(*m_engine);
  }

  void restartWithChannel() {
    // The channel host refers to the engine that restart() destroys, so it is dropped first and
    // made again for the new one.
    m_host.reset();
    restart();
    m_host = std::make_unique<PairChannelHost>(*m_engine);
  }

  channels::MethodResult call(std::string_view method, channels::ChannelMap args = {}) {
    return handlePairCall(*m_host, method, channels::ChannelValue(std::move(args)));
  }
  static std::string textOf(const channels::MethodResult& r, std::string_view key) {
    const channels::ChannelValue* v = r.isSuccess() ? r.value().find(key) : nullptr;
    return v != nullptr && v->asString() != nullptr ? *v->asString() : std::string();
  }

  // Exactly four members, as the engine demands. Tests change a copy.
  ev::Json candidate() const {
    return {{"account_ref", m_account.accountRef},
            {"user_id", m_account.userId},
            {"pc_device_id", m_account.pc->id()},
            {"purpose", "ENROLL"}};
  }
  channels::MethodResult prepare(const ev::Json& c) {
    return call("prepareCeremonyIdentity", {{"candidate", text(c.dump())}});
  }

  // The preparation is the ceremony body before the key hashes are known: the PC answers it with
  // its public keys, and only then can the hashes be filled in. The body is taken by value, so the
  // caller's stays complete.
  static ev::Json withoutKeyHashes(ev::Json body) {
    for (const char* side : {"pc", "phone"}) {
      body[side].erase("signing_key_sha256");
      body[side].erase("agreement_key_sha256");
    }
    return body;
  }

  // What the service and the kit's phone make of one ceremony, and what the PC answered.
  struct Run {
    ev::Transition t;
    ev::Json begun;  // the answer of "beginInitialCeremony"
    ev::Json signedAnswer;
    ev::Json body;
    ev::Json auditEntry;
    std::string kitSignChallenge, kitAgreeChallenge;
  };

  // Prepares, begins and signs; the certificate carries the PC's proof of "signInitialCeremony".
  Run signedCeremony(bool withConfirmation) {
    Run run;
    const auto prepared = prepare(candidate());
    EXPECT_TRUE(prepared.isSuccess()) << prepared.errorCode();
    const std::string pcNonce = textOf(prepared, "pcClientNonce");
    const std::string pcId = m_account.pc->id();
    ev::TransitionSpec spec{.purpose = "ENROLL", .withConfirmation = withConfirmation};
    spec.tweaks.on("body", [&](ev::Json& b) {
      // The nonce must be the one the engine gave out for this identity; beginInitialCeremony
      // refuses another.
      b["pc"]["client_nonce"] = pcNonce;
      const auto begun =
          call("beginInitialCeremony", {{"preparation", text(withoutKeyHashes(b).dump())}});
      ASSERT_TRUE(begun.isSuccess()) << begun.errorCode();
      run.begun = {{"signSpki", textOf(begun, "signSpki")},
                   {"agreeSpki", textOf(begun, "agreeSpki")},
                   {"tpmEkPublic", textOf(begun, "tpmEkPublic")},
                   {"tpmEkCertificate", textOf(begun, "tpmEkCertificate")},
                   {"signChallengeHash", textOf(begun, "signChallengeHash")},
                   {"agreeChallengeHash", textOf(begun, "agreeChallengeHash")},
                   {"pcClientNonce", textOf(begun, "pcClientNonce")}};
      // The hashes are computed from the keys the engine answered, not from the fixture's copies,
      // so a wrong answer would show up in the evidence.
      b["pc"]["signing_key_sha256"] =
          ev::sha256Hex(ev::unb64(run.begun.at("signSpki").get<std::string>()));
      b["pc"]["agreement_key_sha256"] =
          ev::sha256Hex(ev::unb64(run.begun.at("agreeSpki").get<std::string>()));
      // Kept only after both hashes are in, since the later steps sign and attest exactly this
      // body.
      run.body = b;
    });
    for (const char* role : {"SIGN", "AGREE"}) {
      spec.tweaks.on(std::string("attestation:") + pcId + "/" + role, [&, role](ev::Json& a) {
        (std::string(role) == "SIGN" ? run.kitSignChallenge : run.kitAgreeChallenge) =
            a.at("challenge_hash");
        // The kit's own challenge was noted just before. A test can compare it with the one the PC
        // computed, and neither side has seen the other's value.
        a["key_hash"] = run.body.at("pc").at(std::string(role) == "SIGN" ? "signing_key_sha256"
                                                                         : "agreement_key_sha256");
      });
    }
    spec.tweaks.on("keys", [&](ev::Json& keys) {
      for (ev::Json& k : keys) {
        if (k.at("device_id") != pcId) continue;
        k["spki"] = run.begun.at(k.at("role") == "SIGN" ? "signSpki" : "agreeSpki");
      }
    });
    spec.tweaks.on("certificate", [&](ev::Json& cert) {
      // The engine gets the canonical text of the body, the only form it signs.
      const auto signedCall =
          call("signInitialCeremony", {{"originalCeremony", text(ev::canonicalJson(run.body))}});
      ASSERT_TRUE(signedCall.isSuccess()) << signedCall.errorCode();
      run.signedAnswer = {{"pcProof", textOf(signedCall, "pcProof")},
                          {"pcKeyHash", textOf(signedCall, "pcKeyHash")}};
      ev::Json& list = cert["signatures"];
      for (ev::Json& proof : list) {
        if (proof.at("signer_id") != pcId) continue;
        proof["key_hash"] = run.signedAnswer.at("pcKeyHash");
        proof["signature"] = run.signedAnswer.at("pcProof");
      }
      // Sorted again by key hash, as the PC's entry has received a new one.
      std::sort(list.begin(), list.end(), [](const ev::Json& a, const ev::Json& b) {
        return a.at("key_hash").get<std::string>() < b.at("key_hash").get<std::string>();
      });
    });
    // The service's audit entry: the first of the account's chain, over the evidence hash.
    spec.tweaks.on("commit", [&](ev::Json& commit) {
      // The entry repeats the commit's sequence and evidence hash and starts the account's chain
      // with a zero previous hash.
      const ev::Json proposal = {{"seq", commit.at("audit_seq")},
                                 {"at", run.body.at("issued_at")},
                                 {"event", "ENROLL"},
                                 {"subject_ref", m_account.accountRef},
                                 {"evidence_hash", commit.at("evidence_hash")},
                                 {"prev_hash", ev::kZeroHash}};
      // The hash goes into the commit and into the entry alike, so the witness confirms the same
      // audit position that the PC freezes.
      commit["audit_hash"] = ev::sha256Hex("QELA-AUDIT|1\n" + ev::canonicalJson(proposal));
      run.auditEntry = {{"operation_id", run.body.at("operation_id")},
                        {"evidence_hash", commit.at("evidence_hash")},
                        {"audit_proposal", proposal},
                        {"audit_hash", commit.at("audit_hash")},
                        {"prepared", true}};
    });
    run.t = ev::buildTransition(m_account, spec);
    return run;
  }

  channels::MethodResult freezeAudit(const Run& run) {
    return call("freezePreparedAudit", {{"prepared", text(run.auditEntry.dump())},
                                        {"evidence", text(run.t.evidence.dump())}});
  }

  std::unique_ptr<PairChannelHost> m_host;
};

// The only test that goes from the candidate to the binding without a restart, so the ceremony
// stays live and no confirmation is needed.
TEST_F(ScrInitialCeremonyTest, AWholeCeremonyRunsThroughTheChannelInOneRun) {
  const Run run = signedCeremony(false);
  ASSERT_FALSE(HasFatalFailure());
  // The attestation challenges the PC reports are the ones the kit's attestation service names.
  EXPECT_EQ(run.begun.at("signSpki"), ev::b64(m_pcSign));
  EXPECT_EQ(run.begun.at("agreeSpki"), ev::b64(m_pcAgree));
  EXPECT_EQ(run.begun.at("signChallengeHash"), run.kitSignChallenge);
  EXPECT_EQ(run.begun.at("agreeChallengeHash"), run.kitAgreeChallenge);
  // The two keys have the same ceremony in common but not the challenge, so one key's attestation
  // cannot be presented for the other.
  EXPECT_NE(run.kitSignChallenge, run.kitAgreeChallenge);
  // The software key store cannot vouch for itself.
  EXPECT_EQ(run.begun.at("tpmEkPublic"), "");
  EXPECT_EQ(run.begun.at("tpmEkCertificate"), "");
  const std::string proof = run.signedAnswer.at("pcProof");
  EXPECT_EQ(proof.size(), 86u);
  EXPECT_EQ(run.signedAnswer.at("pcKeyHash"), run.body.at("pc").at("signing_key_sha256"));
  // The proof is verified over the kit's frame of the body, independent of the frame the core
  // made.
  EXPECT_TRUE(ev::opensslVerify(m_pcSign, ev::frame("pair", run.body), ev::unb64(proof)));

  // A caller that lost the answer gets a fresh signature of the same frozen ceremony.
  const auto again = call("signFrozenInitialCeremony");
  ASSERT_TRUE(again.isSuccess());
  // Verified and not compared with the first proof, since a second ECDSA signature may differ and
  // still be right.
  EXPECT_TRUE(ev::opensslVerify(m_pcSign, ev::frame("pair", run.body),
                                ev::unb64(textOf(again, "pcProof"))));

  const auto frozen = call("frozenCeremonyStatus");
  EXPECT_EQ(textOf(frozen, "originalCeremony"), ev::b64(ev::canonicalJson(run.body)));
  // The audit has to be frozen before the completion, which works only on an audit-prepared
  // ceremony.
  ASSERT_TRUE(freezeAudit(run).isSuccess());
  const auto done = call("completeInitialCeremony", {{"evidence", text(run.t.evidence.dump())},
                                                     {"witness", text(run.t.witness.dump())}});
  ASSERT_TRUE(done.isSuccess()) << done.errorCode();
  EXPECT_EQ(textOf(done, "certHash"), run.t.certHash);
  EXPECT_EQ(bytesToString(storedRecord().pinJson), ev::canonicalJson(expectedPin(run.t)));
  EXPECT_TRUE(call("bindingStatus").value().find("bound")->asBool());
}

TEST_F(ScrInitialCeremonyTest, AfterARestartTheFrozenCeremonyIsOnlyConfirmedAndCompleted) {
  const Run run = signedCeremony(true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(freezeAudit(run).isSuccess());
  // The frozen ceremony and its audit are in the store and survive. The right to sign or to
  // complete without the witness's confirmation belonged to the old process.
  restartWithChannel();
  // Not live any more: no new signature, no completion without a confirmation, no new ceremony.
  EXPECT_EQ(call("signFrozenInitialCeremony").errorCode(), "SCR_CEREMONY");
  // A ceremony that is still frozen blocks the preparation of another one, even for the same
  // account.
  EXPECT_FALSE(prepare(candidate()).isSuccess());
  const Bytes evidence = text(run.t.evidence.dump());
  const Bytes witness = text(run.t.witness.dump());
  EXPECT_FALSE(
      call("completeInitialCeremony", {{"evidence", evidence}, {"witness", witness}}).isSuccess());

  const auto status = call("frozenCeremonyStatus");
  EXPECT_EQ(*status.value().find("auditPrepared"), channels::ChannelValue(true));
  const auto confirmation = call("beginConfirmation");
  const std::string nonce = textOf(confirmation, "nonce");
  ASSERT_EQ(nonce.size(), 43u);
  const Bytes receipt =
      text(ev::resign(run.t.confirmation, "transition-confirmation",
                      m_account.authority.key(ev::Role::witness), ev::setAt("/nonce", nonce))
               .dump());
  // The same evidence and witness as in the refused call above; the confirmation is all that is
  // added.
  const auto done = call("completeInitialCeremony",
                         {{"evidence", evidence}, {"witness", witness}, {"confirmation", receipt}});
  ASSERT_TRUE(done.isSuccess()) << done.errorCode();
  EXPECT_EQ(bytesToString(storedRecord().pinJson), ev::canonicalJson(expectedPin(run.t)));
}

TEST_F(ScrInitialCeremonyTest, CandidatesBreakingARuleAreRefusedAndNothingIsKept) {
  // The same reference with its hex letters in upper case. An account has only the one spelling,
  // so it is not folded to lower case but refused.
  const std::string upper = [&] {
    std::string s = m_account.accountRef;
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  // Each candidate is built on the spot by a lambda that is called at once, with one member wrong
  // in each.
  const std::pair<const char*, ev::Json> cases[] = {
      {"a fifth member",
       [&] {
         ev::Json c = candidate();
         c["extra"] = 1;
         return c;
       }()},
      {"purpose in lower case",
       [&] {
         ev::Json c = candidate();
         c["purpose"] = "enroll";
         return c;
       }()},
      {"upper-case account",
       [&] {
         ev::Json c = candidate();
         c["account_ref"] = upper;
         return c;
       }()},
      {"a 101-character user",
       [&] {
         ev::Json c = candidate();
         // One character above the 100 that an identifier may have.
         c["user_id"] = std::string(101, 'u');
         return c;
       }()},
      {"a device id that is a number",
       [&] {
         ev::Json c = candidate();
         c["pc_device_id"] = 7;
         return c;
       }()},
  };
  for (const auto& [what, c] : cases) {
    EXPECT_EQ(prepare(c).errorCode(), "SCR_CEREMONY") << what;
  }
  // None of them left an identity behind.
  const auto first = prepare(candidate());
  ASSERT_TRUE(first.isSuccess());
  // A second one is refused, even once the first has expired, until a cancel.
  m_home.clock.advance(300001);
  EXPECT_FALSE(prepare(candidate()).isSuccess());
  ASSERT_TRUE(call("cancel").isSuccess());
  const auto second = prepare(candidate());
  ASSERT_TRUE(second.isSuccess());
  // A new identity comes with a new nonce, so a preparation made for the cancelled one no longer
  // fits.
  EXPECT_NE(textOf(second, "pcClientNonce"), textOf(first, "pcClientNonce"));
}

// Two separate refusals are shown one after the other: first the binding stands in the way, and
// after the cancel has removed that, the stored pairing does.
TEST_F(ScrInitialCeremonyTest, NoIdentityIsPreparedForAnAccountThatIsPairedOrWhileBound) {
  // A completed first pairing leaves the engine bound.
  const Run done = signedCeremony(false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(freezeAudit(done).isSuccess());
  ASSERT_TRUE(call("completeInitialCeremony", {{"evidence", text(done.t.evidence.dump())},
                                               {"witness", text(done.t.witness.dump())}})
                  .isSuccess());
  EXPECT_FALSE(prepare(candidate()).isSuccess());  // bound
  ASSERT_TRUE(call("cancel").isSuccess());
  EXPECT_FALSE(prepare(candidate()).isSuccess());  // paired
  ev::Json other = candidate();
  // Another account can be prepared on the same PC, so the refusal before it concerned the paired
  // account and not the engine as a whole.
  other["account_ref"] = ev::randomHashText();
  EXPECT_TRUE(prepare(other).isSuccess());
}

TEST_F(ScrInitialCeremonyTest, APreparationMustMatchTheIdentityAndTheBodyRules) {
  const auto prepared = prepare(candidate());
  ASSERT_TRUE(prepared.isSuccess());
  const std::string pcNonce = textOf(prepared, "pcClientNonce");
  // The body comes from the kit without its key hashes and gets the engine's nonce. Everything
  // else already agrees with the candidate.
  ev::Json base = withoutKeyHashes(ev::buildTransition(m_account, {.purpose = "ENROLL"}).body);
  base["pc"]["client_nonce"] = pcNonce;
  const std::uint64_t now = m_home.clock.nowUnixMs();
  struct Case {
    const char* what;
    std::function<void(ev::Json&)> change;
    bool accepted;
  };
  // The accepted row has to stay last, because it uses the prepared identity up and any row after
  // it would be refused for that reason. Its success also shows that the refusals before it left
  // the identity alone.
  const Case cases[] = {
      {"another PC nonce", [](ev::Json& p) { p["pc"]["client_nonce"] = ev::randomNonce(); }, false},
      {"another user", [](ev::Json& p) { p["user_id"] = "user-2"; }, false},
      {"the PC's id for the phone",
       [&](ev::Json& p) { p["phone"]["device_id"] = m_account.pc->id(); }, false},
      {"retired ids out of order",
       [](ev::Json& p) {
         // Both ids are valid, but "b" comes before "a"; the list must be ascending.
         p["retire_device_ids"] = {"b", "a"};
       },
       false},
      {"retired ids repeated",
       [](ev::Json& p) {
         // Equal neighbours are not ascending either, so repeats are refused by the same rule.
         p["retire_device_ids"] = {"a", "a"};
       },
       false},
      {"no previous certificate member", [](ev::Json& p) { p.erase("previous_cert_hash"); }, false},
      {"an empty previous certificate", [](ev::Json& p) { p["previous_cert_hash"] = ""; }, false},
      {"key hashes already present",
       [](ev::Json& p) { p["pc"]["signing_key_sha256"] = ev::randomHashText(); }, false},
      {"issued a millisecond ahead", [&](ev::Json& p) { p["issued_at"] = now + 1; }, false},
      {"a window of 300001 ms",
       [&](ev::Json& p) {
         // From now - 1 to now + 300000 makes 300001 ms, one more than a ceremony may last.
         p["issued_at"] = now - 1;
         p["expires_at"] = now + 300000;
       },
       false},
      {"a window of exactly 300000 ms",
       [&](ev::Json& p) {
         // From now - 1 to now + 299999 makes exactly 300000 ms, the longest window allowed.
         p["issued_at"] = now - 1;
         p["expires_at"] = now + 299999;
       },
       true},
  };
  for (const Case& c : cases) {
    ev::Json p = base;
    c.change(p);
    const auto begun = call("beginInitialCeremony", {{"preparation", text(p.dump())}});
    EXPECT_EQ(begun.isSuccess(), c.accepted) << c.what;
  }
  // The accepted one used the identity up; once begun, no second beginning.
  EXPECT_FALSE(call("beginInitialCeremony", {{"preparation", text(base.dump())}}).isSuccess());
}

// The ceremony is begun once and then offered in wrong versions. Each refusal must leave the begun
// ceremony as it was, because the last step signs it.
TEST_F(ScrInitialCeremonyTest, TheOriginalCeremonyMustBeTheCanonicalPreparationWithThisPcsKeys) {
  const auto prepared = prepare(candidate());
  ASSERT_TRUE(prepared.isSuccess());
  ev::Json body = ev::buildTransition(m_account, {.purpose = "ENROLL"}).body;
  body["pc"]["client_nonce"] = textOf(prepared, "pcClientNonce");
  // The body carries the real hashes of this PC's keys, so the unchanged text would be signed and
  // each case fails through its own change only.
  body["pc"]["signing_key_sha256"] = ev::sha256Hex(m_pcSign);
  body["pc"]["agreement_key_sha256"] = ev::sha256Hex(m_pcAgree);
  ASSERT_TRUE(call("beginInitialCeremony", {{"preparation", text(withoutKeyHashes(body).dump())}})
                  .isSuccess());
  struct Case {
    const char* what;
    std::function<std::string()> make;
  };
  const Case cases[] = {
      {"members out of order",
       [&] {
         // The canonical text ends with its last member, "version"; put it first.
         const std::string canonical = ev::canonicalJson(body);
         const std::string last = R"(,"version":1})";
         EXPECT_TRUE(canonical.ends_with(last));
         // With the canonical text {"a":1,"version":1} of 19 characters and the 13 of last, this
         // takes 5 characters from position 1, "a":1, and yields {"version":1,"a":1}: the same
         // values in another order.
         return R"({"version":1,)" + canonical.substr(1, canonical.size() - 1 - last.size()) + "}";
       }},
      {"white space", [&] { return ev::Json::parse(ev::canonicalJson(body)).dump(1); }},
      {"the phone's signing key hash equal to the PC's agreement key hash",
       [&] {
         ev::Json b = body;
         // Two of the four key hashes are made equal. Both are well-formed, so only the rule that
         // no key appears twice can refuse them.
         b["phone"]["signing_key_sha256"] = b["pc"]["agreement_key_sha256"];
         return ev::canonicalJson(b);
       }},
      {"another PC signing key",
       [&] {
         ev::Json b = body;
         // A well-formed hash that belongs to none of this PC's keys.
         b["pc"]["signing_key_sha256"] = ev::randomHashText();
         return ev::canonicalJson(b);
       }},
      {"another operation than was begun",
       [&] {
         ev::Json b = body;
         // The text is canonical and names the right keys, but it is not the ceremony that was
         // prepared.
         b["operation_id"] = "op-other";
         return ev::canonicalJson(b);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("signInitialCeremony", {{"originalCeremony", text(c.make())}}).errorCode(),
              "SCR_CEREMONY")
        << c.what;
  }
  // Nothing was frozen by the refusals, and the begun ceremony is still there to sign.
  EXPECT_EQ(*m_engine->frozenCeremonyStatus(), R"({"frozen":false})");
  const auto signedCall =
      call("signInitialCeremony", {{"originalCeremony", text(ev::canonicalJson(body))}});
  ASSERT_TRUE(signedCall.isSuccess());
  EXPECT_TRUE(ev::opensslVerify(m_pcSign, ev::frame("pair", body),
                                ev::unb64(textOf(signedCall, "pcProof"))));
}

// The ceremony is frozen before the key store is asked to sign. A cancel in between therefore
// costs the signature, while the ceremony is kept.
TEST_F(ScrInitialCeremonyTest, ACancelDuringTheSignatureKeepsTheFrozenCeremonyForAnotherSignature) {
  const auto prepared = prepare(candidate());
  ASSERT_TRUE(prepared.isSuccess());
  ev::Json body = ev::buildTransition(m_account, {.purpose = "ENROLL"}).body;
  body["pc"]["client_nonce"] = textOf(prepared, "pcClientNonce");
  body["pc"]["signing_key_sha256"] = ev::sha256Hex(m_pcSign);
  body["pc"]["agreement_key_sha256"] = ev::sha256Hex(m_pcAgree);
  ASSERT_TRUE(call("beginInitialCeremony", {{"preparation", text(withoutKeyHashes(body).dump())}})
                  .isSuccess());
  // Runs inside the key store's signature and so arrives when the engine has already frozen the
  // ceremony and waits for the result.
  m_duringSignature = [this] {
    m_engine->cancel();
    return true;
  };
  EXPECT_FALSE(call("signInitialCeremony", {{"originalCeremony", text(ev::canonicalJson(body))}})
                   .isSuccess());
  EXPECT_FALSE(Inspect::busy(*m_engine));
  m_duringSignature = [] { return true; };
  EXPECT_EQ(ev::Json::parse(*m_engine->frozenCeremonyStatus()).at("frozen"), true);
  // No restart has happened, so the ceremony is still live and can be signed again. After a
  // restart the same call is refused.
  const auto again = call("signFrozenInitialCeremony");
  ASSERT_TRUE(again.isSuccess());
  EXPECT_TRUE(
      ev::opensslVerify(m_pcSign, ev::frame("pair", body), ev::unb64(textOf(again, "pcProof"))));
}

// Lock ceremonies of the kit's pairing. Nothing on the PC starts one: the test freezes it in the
// state file, as it stands when a client resumes it. The PC's authorisation of a clear is signed
// by the key store, since the pin names the key store's keys.
class ScrLockCeremonyTest : public ScrEngineEvidenceTest {
 public:
  using Lock = LockTransition;

  Lock lockTransition(const std::string& purpose) {
    return pcSignedLockTransition(m_account, *m_keys, purpose);
  }

  // The lock ceremony frozen beside the stored pairing, then audit-prepared through the channel.
  void freeze(PairChannelHost& host, const Lock& lock) {
    // Starts from the state as it is and adds the ceremony, so the pairing stays. A lock ceremony
    // changes an existing pin, whereas a first pairing starts from an empty state.
    ScrState state = ScrStateStoreInspector::state(*m_store);
    FrozenCeremony frozen;
    frozen.accountRef = m_account.accountRef;
    frozen.ceremonyJson = text(ev::canonicalJson(lock.t.body));
    frozen.deadlineTicks = m_home.clock.ticksMs() + 200000;
    state.frozenCeremony = frozen;
    ASSERT_TRUE(ScrStateStoreInspector::seed(*m_store, state).ok());
    // The audit goes through the engine, so its entry and the evidence are checked under the lock
    // tag as well, and completion later compares with the hash made here.
    const auto prepared = handlePairCall(
        host, "freezePreparedAudit",
        channels::ChannelValue(channels::ChannelMap{{"prepared", text(lock.auditEntry.dump())},
                                                    {"evidence", text(lock.t.evidence.dump())}}));
    ASSERT_TRUE(prepared.isSuccess()) << prepared.errorCode();
  }

  channels::MethodResult complete(PairChannelHost& host, const Lock& lock,
                                  const std::string& nonce) {
    // The witness signs the confirmation again for the nonce given, whatever it is, so tests can
    // also pass a stale or invented one.
    const ev::Json confirmation =
        ev::resign(lock.t.confirmation, "transition-confirmation",
                   m_account.authority.key(ev::Role::witness), ev::setAt("/nonce", nonce));
    return handlePairCall(
        host, "completeLockCeremony",
        channels::ChannelValue(channels::ChannelMap{{"evidence", text(lock.t.evidence.dump())},
                                                    {"witness", text(lock.t.witness.dump())},
                                                    {"confirmation", text(confirmation.dump())}}));
  }

  // Returns an empty string if no confirmation could be begun; the completion that uses it is then
  // refused.
  std::string beginConfirmation(PairChannelHost& host) {
    const auto begun = handlePairCall(host, "beginConfirmation", channels::ChannelValue());
    const channels::ChannelValue* nonce = begun.isSuccess() ? begun.value().find("nonce") : nullptr;
    return nonce != nullptr && nonce->asString() != nullptr ? *nonce->asString() : std::string();
  }
};

TEST_F(ScrLockCeremonyTest, ALockdownAndItsClearReachThePinAndACheckpointOfTheNewPinRestores) {
  PairChannelHost host(*m_engine);
  // The order counts: the clear works on the pin that the lockdown has left behind.
  for (const std::string purpose : {"LOCKDOWN", "LOCKDOWN_CLEAR"}) {
    const Lock lock = lockTransition(purpose);
    ASSERT_FALSE(HasFatalFailure()) << purpose;
    freeze(host, lock);
    ASSERT_FALSE(HasFatalFailure()) << purpose;
    const auto done = complete(host, lock, beginConfirmation(host));
    ASSERT_TRUE(done.isSuccess()) << purpose << " " << done.errorCode();
    EXPECT_EQ(done.value(),
              channels::ChannelValue(channels::ChannelMap{{"accountRef", m_account.accountRef},
                                                          {"locked", purpose == "LOCKDOWN"}}))
        << purpose;
    // The stored pin must be the successor the kit computed, in canonical form and complete.
    EXPECT_EQ(bytesToString(storedRecord().pinJson), ev::canonicalJson(lock.t.newPin)) << purpose;
    EXPECT_EQ(*m_engine->frozenCeremonyStatus(), R"({"frozen":false})");
    EXPECT_FALSE(m_engine->bindingStatus().bound) << purpose;
    // The kit's account takes over the new pin, so the next ceremony and the checkpoint at the end
    // build on what the host now holds.
    ev::adopt(m_account, lock.spec, lock.t);
    if (purpose == "LOCKDOWN") {
      // A locked pairing is not restored.
      EXPECT_EQ(m_engine->beginRestore(m_account.accountRef).error(), ScrError::restore);
    }
  }
  // The epoch rises with each lock ceremony, for the clear as well as for the lockdown: 0, then 1,
  // then 2.
  EXPECT_EQ(m_account.pin.at("lockdown_epoch"), 2);

  restart();
  auto begun = m_engine->beginRestore(m_account.accountRef);
  ASSERT_TRUE(begun.ok());
  // The checkpoint names the position that the clear has written into the pin. Once unlocked, the
  // pairing is restored like any other.
  auto restored = m_engine->finishRestore(checkpointReceipt(
      begun->checkpointNonce, m_account.pin.at("audit_seq"), m_account.pin.at("audit_hash")));
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(restored->bound);
}

// Tries four wrong ways to complete the same ceremony and then the right one. The last step shows
// that none of the refusals ended the ceremony.
TEST_F(ScrLockCeremonyTest, ALockCeremonyCompletesOnlyOnTheConfirmationOfItsOwnPreparedAudit) {
  PairChannelHost host(*m_engine);
  const Lock lock = lockTransition("LOCKDOWN");
  ASSERT_FALSE(HasFatalFailure());
  freeze(host, lock);
  ASSERT_FALSE(HasFatalFailure());
  const Bytes stored = storedRecord().pinJson;

  // No confirmation begun.
  EXPECT_EQ(complete(host, lock, ev::randomNonce()).errorCode(), "SCR_CEREMONY");
  // A confirmation for an older nonce than the newest.
  const std::string stale = beginConfirmation(host);
  // The result is dropped on purpose; the call is made only to replace the nonce kept in stale.
  beginConfirmation(host);
  EXPECT_EQ(complete(host, lock, stale).errorCode(), "SCR_CEREMONY");
  // Evidence other than the prepared one.
  Lock other = lock;
  // The confirmation here is good, but the evidence differs from the frozen bytes.
  // completeLockCeremony notices that before it takes the nonce.
  other.t.evidence["authorizations"] = ev::Json::array();
  const std::string nonce = beginConfirmation(host);
  EXPECT_EQ(complete(host, other, nonce).errorCode(), "SCR_CEREMONY");
  // A pairing's completion does not take a lock ceremony.
  const std::string forPairing = beginConfirmation(host);
  const ev::Json confirmation =
      ev::resign(lock.t.confirmation, "transition-confirmation",
                 m_account.authority.key(ev::Role::witness), ev::setAt("/nonce", forPairing));
  const Bytes confirmationBytes = text(confirmation.dump());
  // Everything handed over is genuine and current; only the ceremony's purpose keeps the pairing's
  // completion from taking it.
  EXPECT_FALSE(m_engine
                   ->completeInitialCeremony(text(lock.t.evidence.dump()),
                                             text(lock.t.witness.dump()), &confirmationBytes)
                   .ok());
  // After all four refusals the stored pin is still the same bytes.
  EXPECT_EQ(storedRecord().pinJson, stored);

  ASSERT_TRUE(complete(host, lock, beginConfirmation(host)).isSuccess());
}

TEST_F(ScrEngineEvidenceTest, APairingWithoutAPinNeedsAnUpgradeToRestore) {
  ScrState state;
  PairingRecord old = m_record;
  // A record without a pin, as a pairing stored without one looks. It holds only hashes, so there
  // is nothing from which a binding could be restored.
  old.pinJson.clear();
  state.pairings.emplace(m_account.accountRef, StoredPairing{old, 0, false, {}});
  ASSERT_TRUE(ScrStateStoreInspector::seed(*m_store, state).ok());
  EXPECT_EQ(m_engine->beginRestore(m_account.accountRef).error(), ScrError::upgradeRequired);
  // A well-formed reference for which no pairing is stored gives the ordinary restore error, so
  // the upgrade answer is kept for pairings that do exist.
  EXPECT_EQ(m_engine->beginRestore(std::string(64, '0')).error(), ScrError::restore);
}

}  // namespace
}  // namespace qela::host
