// Pair and lock transitions and security checkpoints against evidence forged independently of
// the core's record code: each accepted transition must yield exactly the forger's next pin.

#include <functional>
#include <ostream>

#include "protocol_test_kit.h"

namespace qela::scr::test {
namespace {

using ev::Account;
using ev::Device;
using ev::Recovery;
using ev::Role;
using ev::setAt;
using ev::Transition;
using ev::TransitionSpec;
using ev::Tweaks;

// Turns the built JSON into native arguments and picks the verifier by op, not by the purpose in
// the body, so a row can send a lock purpose to the pair verifier. certHash and evidenceHash are
// written only for an accepted pair transition; after a refusal or a lock they keep what they
// held.
ScrResult<LocalPairPin> runTransition(const Transition& t, std::string* certHash = nullptr,
                                      std::string* evidenceHash = nullptr) {
  const NativeProtocolContext ctx = contextOf(t.context);
  const Receipt witness = record<Receipt>(t.request.at("witness"));
  std::optional<Receipt> confirmation;
  if (!t.request.at("confirmation").is_null()) {
    confirmation = record<Receipt>(t.request.at("confirmation"));
  }
  // A null pointer tells the verifier that there is no confirmation. Otherwise it points into the
  // optional above, which has to stay alive through the call.
  const Receipt* conf = confirmation ? &*confirmation : nullptr;
  const std::string nonce = ctx.confirmationNonce.value_or("");
  const auto evidence = wire(t.request.at("evidence"));
  if (t.request.at("op") == "lock") {
    // A lock needs an account that is already paired: the pin is dereferenced here, while the pair
    // call below passes null when there is none, as in a first pairing.
    return VerifyLockTransition(*ctx.trust, *ctx.pin, *ctx.pairExpected, evidence, witness, conf,
                                nonce, ctx.nowMs);
  }
  auto pair = VerifyPairTransition(*ctx.trust, ctx.pin ? &*ctx.pin : nullptr, *ctx.pairExpected,
                                   evidence, witness, conf, nonce, ctx.nowMs);
  if (!pair) return Err{pair.error()};
  // Copied before the return below moves the pin out of the result.
  if (certHash != nullptr) *certHash = pair->pin.certHash;
  if (evidenceHash != nullptr) *evidenceHash = pair->evidenceHash;
  return std::move(pair->pin);
}

// Verifies, compares with the forger's pin and makes it the account's state.
void step(Account& account, const TransitionSpec& spec) {
  // Built from the account as it is now and adopted at the end, so the verifier and both
  // comparisons see the old state. A failed ASSERT leaves only this function: the account then
  // stays unchanged and the caller runs on unless it checks HasFailure.
  const Transition t = ev::buildTransition(account, spec);
  std::string certHash;
  std::string evidenceHash;
  auto pin = runTransition(t, &certHash, &evidenceHash);
  ASSERT_TRUE(pin) << spec.purpose << " refused with code " << codeOf(pin);
  // Comparing canonical text covers the whole pin at once, so a field that the verifier carries
  // over wrongly shows up even if no test names it.
  EXPECT_EQ(canonicalText(*pin), ev::canonicalJson(t.newPin)) << spec.purpose;
  // runTransition fills the two hashes for a pair op only; after a lock they are still empty and
  // have nothing to be compared with.
  if (t.request.at("op") == "pair") {
    EXPECT_EQ(certHash, t.certHash);
    EXPECT_EQ(evidenceHash, t.evidenceHash);
  }
  ev::adopt(account, spec, t);
}

// The common starting point: one verified pairing, at epoch 1 and audit sequence 1. The policy
// given here decides later who may recover the account, change its policy or clear its lock.
Account enrolled(Recovery recovery = Recovery::disabled()) {
  Account account;
  step(account, {.purpose = "ENROLL", .recovery = std::move(recovery)});
  return account;
}

TEST(PairTransition, ForgedFirstPairingVerifiesToTheForgersPin) {
  Account account;
  step(account, {.purpose = "ENROLL"});
  // Stops here if the step failed, because the account would then have no adopted pin for the next
  // lines to read.
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(account.pin.at("epoch"), 1);
  EXPECT_EQ(account.pin.at("audit_seq"), 1);
}

TEST(PairTransition, FirstPairingByTransitionUnderAPermit) {
  Account account;
  // The account has no pin yet, so the verifier gets null and TRANSITION acts as a first pairing.
  step(account, {.purpose = "TRANSITION"});
}

TEST(PairTransition, ReplacementRecoveryAndPolicyChangesFollowTheirRules) {
  // The order of the steps is part of the test, as each is checked against the pin left by the one
  // before. RECOVER, for example, is possible only after the policy change has set up a quorum.
  Account account = enrolled();
  step(account, {.purpose = "REPLACE", .phone = Device::phone("phone-2")});
  EXPECT_EQ(account.pin.at("epoch"), 2);
  step(account, {.purpose = "RECOVERY_POLICY", .recovery = Recovery::quorum()});
  EXPECT_EQ(account.pin.at("recovery_policy").at("mode"), "AUTHORIZATION_ONLY");
  // Two of the three recovery signers, no old device, bind a new PC.
  step(account, {.purpose = "RECOVER", .pc = Device::pc("pc-2")});
  EXPECT_EQ(account.pin.at("pc_device_id"), "pc-2");
  // Under a quorum a policy change needs both devices and two recovery signers.
  step(account, {.purpose = "RECOVERY_POLICY", .recovery = Recovery::quorum()});
  // On an account that already has a pin, the same purpose replaces both devices in one step.
  step(account, {.purpose = "TRANSITION", .pc = Device::pc("pc-3"), .phone = Device::phone("p-3")});
  // One epoch for each of the six accepted steps: enrolment 1, replacement 2, policy 3, recovery
  // 4, policy 5, transition 6.
  EXPECT_EQ(account.pin.at("epoch"), 6);
}

TEST(PairTransition, ConfirmationMovesTheWindowToTheCommitTime) {
  Account account = enrolled();
  // The body expired by now, but the witness committed it inside its window.
  TransitionSpec spec{
      .purpose = "REPLACE", .phone = Device::phone("phone-2"), .withConfirmation = true};
  // Three seconds in the past, so the step passes only if the verifier judges the body by its
  // commit time. Without a confirmation it would be measured against the present.
  spec.tweaks.on("body", setAt("/expires_at", account.nowMs - 3000));
  step(account, spec);
}

TEST(PairTransition, PolicyChangeUnderAQuorumAcceptsAllThreeRecoverySigners) {
  Account account = enrolled(Recovery::quorum());
  // The signers below hold pointers to keys that belong to the account, so the account has to keep
  // them until step has built the transition.
  const auto& q = account.recovery.signers;
  // The new policy is DISABLED, yet the recovery signers still take part: the policy in force
  // before the change decides who has to authorise it. Two of them are enough, and this case shows
  // that a third does no harm.
  TransitionSpec spec{.purpose = "RECOVERY_POLICY", .recovery = Recovery::disabled()};
  spec.authorizers = std::vector<ev::Signer>{{account.pc->id(), &account.pc->sign()},
                                             {account.phone->id(), &account.phone->sign()},
                                             {q[0].signerId, q[0].key.get()},
                                             {q[1].signerId, q[1].key.get()},
                                             {q[2].signerId, q[2].key.get()}};
  step(account, spec);
  EXPECT_EQ(account.pin.at("recovery_policy").at("mode"), "DISABLED");
}

TEST(PairTransition, ConfirmationWindowOfExactlyThirtySecondsPasses) {
  Account account = enrolled();
  // The edge that still passes: expires_at is issued_at + 30,000 ms. The table below refuses the
  // same change with 30,001.
  TransitionSpec spec{.purpose = "REPLACE", .withConfirmation = true};
  spec.tweaks.on("confirmation",
                 [](Json& c) { c["expires_at"] = c["issued_at"].get<std::uint64_t>() + 30000; });
  step(account, spec);
}

TEST(PairTransition, BodyWindowOfExactlyFiveMinutesPasses) {
  Account account;
  // The body may last 300,000 ms and no longer; BodyWindowOneMsOverFiveMinutes covers the next
  // millisecond.
  TransitionSpec spec{.purpose = "ENROLL"};
  spec.tweaks.on("body",
                 [&](Json& b) { b["expires_at"] = b["issued_at"].get<std::uint64_t>() + 300000; });
  step(account, spec);
}

// One row of a table. make gets the account by reference so that it can first bring it into
// another state, such as locked or under a quorum, before it returns the transition to be refused.
// The rows below leave code at 2.
struct Refusal {
  const char* name;
  std::function<TransitionSpec(Account&)> make;
  int code = 2;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes when a case fails.
void PrintTo(const Refusal& row, std::ostream* os) { *os << row.name; }

// A spec with one change to one named part. A plain name such as body or confirmation reaches the
// record before it is signed, which is why the tests above can alter those and still be accepted.
// A name ending in _receipt is used here to replace or damage the signed envelope.
TransitionSpec tweak(std::string purpose, std::string name, ev::Mutate m) {
  TransitionSpec spec{.purpose = std::move(purpose)};
  spec.tweaks.on(std::move(name), std::move(m));
  return spec;
}

// Signs the same content again with another key or tag: the inner mutation is empty, so the signer
// is all that differs. The key is held by reference and must outlive the returned function; the
// tag is copied.
ev::Mutate resignWith(const ev::SigningKey& key, std::string tag) {
  return [&key, tag](Json& r) { r = ev::resign(r, tag, key, [](Json&) {}); };
}

// The rows hold functions, not finished evidence, so values such as a.nowMs are read from the
// account of the running test. The names become test names, so they have to be unique and free of
// spaces and punctuation.
const Refusal kPairRefusals[] = {
    {"BodyWindowOneMsOverFiveMinutes",
     [](Account&) {
       return tweak("REPLACE", "body", [](Json& b) {
         // One millisecond past the 300,000 that BodyWindowOfExactlyFiveMinutesPasses accepts,
         // which pins the limit from both sides.
         b["expires_at"] = b["issued_at"].get<std::uint64_t>() + 300001;
       });
     }},
    {"ConfirmationWindowOneMsOverThirtySeconds",
     [](Account&) {
       TransitionSpec s = tweak("REPLACE", "confirmation", [](Json& c) {
         c["expires_at"] = c["issued_at"].get<std::uint64_t>() + 30001;
       });
       // Asks for the confirmation that the tweak is meant to alter; a request may also come
       // without one, as runTransition allows.
       s.withConfirmation = true;
       return s;
     }},
    {"ReplaceSkippingAnEpoch",
     [](Account& a) {
       // After enrolment the pin is at epoch 1 and a replacement goes to 2, so this body claims 3.
       return tweak("REPLACE", "body", setAt("/epoch", a.pin.at("epoch").get<std::uint64_t>() + 2));
     }},
    {"AuditSequenceNotAdvanced",
     [](Account& a) {
       // Gives the expected state the sequence number that the pin already has, so the transition
       // would not move the audit log forward.
       return tweak("REPLACE", "expected", setAt("/audit_seq", a.pin.at("audit_seq")));
     }},
    {"ProofsInDescendingKeyHashOrder",
     [](Account&) {
       return tweak("REPLACE", "certificate", [](Json& c) {
         auto& s = c["signatures"];
         // The proofs themselves are untouched, so their order alone has to lead to the refusal.
         std::swap(s[0], s[1]);
       });
     }},
    {"ThirdProofBySignerOutsideTheMap",
     [](Account&) {
       return tweak("REPLACE", "certificate", [](Json& c) {
         const ev::SigningKey stranger;
         auto& s = c["signatures"];
         // A key hash of 64 f characters sorts last among hex hashes. The list therefore stays in
         // ascending order, and the row tests the unknown signer instead of the ordering rule.
         s.push_back({{"signer_id", "stranger"},
                      {"key_hash", std::string(64, 'f')},
                      {"signature", ev::b64(stranger.sign(ev::Bytes{1}))}});
       });
     }},
    {"NewDeviceSignatureBroken",
     [](Account&) {
       return tweak("REPLACE", "certificate", [](Json& c) {
         ev::Bytes sig = ev::unb64(c["signatures"][0]["signature"].get<std::string>());
         // Flips a single bit in the decoded bytes and encodes them again, so the text is still
         // valid base64 of the same length and only the signature check can object.
         sig[3] ^= 1;
         c["signatures"][0]["signature"] = ev::b64(sig);
       });
     }},
    {"OnlyOneOldDeviceAuthorisesAReplacement",
     [](Account& a) {
       TransitionSpec s{.purpose = "REPLACE"};
       // Naming the authorizers replaces the builder's own choice. The phone signs alone here, so
       // the old PC's consent is missing.
       s.authorizers = std::vector<ev::Signer>{{a.phone->id(), &a.phone->sign()}};
       return s;
     }},
    {"PayloadDiffersFromTheStartedCeremony",
     [](Account&) { return tweak("REPLACE", "expected", setAt("/original_payload", "AAAA")); }},
    {"ExpectedNonceDiffers",
     [](Account&) { return tweak("REPLACE", "expected", setAt("/nonce", ev::randomNonce())); }},
    {"LockPurposeThroughThePairVerifier",
     [](Account&) { return tweak("REPLACE", "body", setAt("/purpose", "LOCKDOWN")); }},
    {"WitnessCommitSignedByTheIntegrityKey",
     [](Account& a) {
       // The key is a real one of the authority and the tag is the right one for a commit. What is
       // wrong is the role: this key may not speak for the witness.
       return tweak("REPLACE", "commit_receipt",
                    resignWith(a.authority.key(Role::integrity), "transition-commit"));
     }},
    {"WitnessCommitSignatureBroken",
     [](Account&) { return tweak("REPLACE", "commit_receipt", ev::breakSignature()); }},
    {"CommitNamesAnotherCertificate",
     [](Account&) {
       // A random but well-formed hash, so the format passes and the link between commit and
       // certificate has to fail.
       return tweak("REPLACE", "commit", setAt("/cert_hash", ev::randomHashText()));
     }},
    {"CommitAtAnotherAuditPosition",
     [](Account&) {
       return tweak("REPLACE", "commit", setAt("/audit_hash", ev::randomHashText()));
     }},
    {"CommitClaimsLocked",
     [](Account&) { return tweak("REPLACE", "commit", setAt("/locked", true)); }},
    {"CommitIssuedBeforeTheBody",
     [](Account& a) { return tweak("REPLACE", "commit", setAt("/issued_at", a.nowMs - 20000)); }},
    {"CommitOverAnotherEvidence",
     [](Account&) {
       return tweak("REPLACE", "commit", setAt("/evidence_hash", ev::randomHashText()));
     }},
    {"AttestationProfileOfAnotherPlatform",
     [](Account& a) {
       // The hash belongs to a genuine profile, that of an Android signing key, so it would be
       // acceptable elsewhere and is wrong only for the PC.
       return tweak("REPLACE", "attestation:pc-1/SIGN",
                    setAt("/profile_hash", a.authority.profile("ANDROID", "SIGN")));
     }},
    {"AttestationNotPassed",
     [](Account&) {
       return tweak("REPLACE", "attestation:phone-1/AGREE", setAt("/result", "FAIL"));
     }},
    {"AttestationOverAnotherChallenge",
     [](Account&) {
       return tweak("REPLACE", "attestation:pc-1/AGREE",
                    setAt("/challenge_hash", ev::randomHashText()));
     }},
    {"AttestationSignatureBroken",
     [](Account&) {
       return tweak("REPLACE", "attestation:pc-1/SIGN_receipt", ev::breakSignature());
     }},
    {"TwoSignKeysForThePc",
     [](Account&) { return tweak("REPLACE", "keys", [](Json& k) { k[1] = k[0]; }); }},
    {"ThreeAttestedKeys",
     [](Account&) { return tweak("REPLACE", "keys", [](Json& k) { k.erase(3); }); }},
    {"ReplacementChangesTheRecoveryPolicy",
     [](Account&) { return TransitionSpec{.purpose = "REPLACE", .recovery = Recovery::quorum()}; }},
    {"EvidencePolicyDiffersFromTheBodysHash",
     [](Account&) {
       // Alters the policy carried in the evidence while the body goes on naming the hash of the
       // policy it was built with, so the two no longer agree.
       return tweak("REPLACE", "policy", setAt("/account_ref", ev::randomHashText()));
     }},
    {"RecoverUnderADisabledPolicy",
     [](Account& a) {
       TransitionSpec s{.purpose = "RECOVER"};
       // With recovery disabled there are no recovery signers to choose from, so the row names the
       // two devices. Even both of them together cannot make a RECOVER pass.
       s.authorizers =
           std::vector<ev::Signer>{{a.pc->id(), &a.pc->sign()}, {a.phone->id(), &a.phone->sign()}};
       return s;
     }},
    {"RecoverAuthorisedByTheOldDevices",
     [](Account& a) {
       // The quorum is set up first so that a recovery is possible in principle. The refusal then
       // comes down to who signed, since the devices do not count as recovery signers.
       step(a, {.purpose = "RECOVERY_POLICY", .recovery = Recovery::quorum()});
       TransitionSpec s{.purpose = "RECOVER"};
       s.authorizers =
           std::vector<ev::Signer>{{a.pc->id(), &a.pc->sign()}, {a.phone->id(), &a.phone->sign()}};
       return s;
     }},
    {"PolicyChangeUnderAQuorumWithOneRecoverySigner",
     [](Account& a) {
       step(a, {.purpose = "RECOVERY_POLICY", .recovery = Recovery::quorum()});
       // Taken after the step, because adopting that transition is what gives the account its
       // quorum signers.
       const auto& q = a.recovery.signers;
       TransitionSpec s{.purpose = "RECOVERY_POLICY", .recovery = Recovery::quorum()};
       // Three signatures where four are needed: both devices are there, but one of the two
       // recovery signers is missing.
       s.authorizers = std::vector<ev::Signer>{{a.pc->id(), &a.pc->sign()},
                                               {a.phone->id(), &a.phone->sign()},
                                               {q[0].signerId, q[0].key.get()}};
       return s;
     }},
    {"PolicySignersOutOfOrder",
     [](Account&) {
       TransitionSpec s{.purpose = "RECOVERY_POLICY", .recovery = Recovery::quorum()};
       s.recovery->signers[0].signerId = "rs-z";
       return s;
     }},
    {"PolicySignersShareAnAuthority",
     [](Account&) {
       TransitionSpec s{.purpose = "RECOVERY_POLICY", .recovery = Recovery::quorum()};
       s.recovery->signers[1].authorityId = "auth-a";
       return s;
     }},
    {"LockedPinAcceptsNoReplacement",
     [](Account& a) {
       // The lock is verified and adopted first, so the replacement is then built on a pin that is
       // really locked.
       step(a, {.purpose = "LOCKDOWN"});
       return TransitionSpec{.purpose = "REPLACE"};
     }},
    {"ConfirmationNonceDiffersFromTheRetainedOne",
     [](Account&) {
       // Changes the nonce on the verifier's side, the one runTransition reads from the context.
       // The confirmation still carries the nonce it was made for.
       TransitionSpec s =
           tweak("REPLACE", "context", setAt("/confirmation_nonce", ev::randomNonce()));
       s.withConfirmation = true;
       return s;
     }},
    {"ConfirmationNotCurrent",
     [](Account&) {
       TransitionSpec s = tweak("REPLACE", "confirmation", setAt("/status", "COMMITTED"));
       s.withConfirmation = true;
       return s;
     }},
    {"ConfirmationOfAnotherCommit",
     [](Account&) {
       TransitionSpec s =
           tweak("REPLACE", "confirmation", setAt("/commit_hash", ev::randomHashText()));
       s.withConfirmation = true;
       return s;
     }},
    {"ConfirmationCommittedAfterItWasIssued",
     [](Account& a) {
       TransitionSpec s = tweak("REPLACE", "confirmation", setAt("/committed_at", a.nowMs));
       s.withConfirmation = true;
       return s;
     }},
    {"EvidenceWithAnExtraMember",
     [](Account&) { return tweak("REPLACE", "evidence", setAt("/extra", 1)); }},
    {"PayloadNotCanonical",
     [](Account&) {
       return tweak("REPLACE", "certificate", [](Json& c) {
         // A trailing space means nothing in JSON, so the payload still parses to the same record.
         // Its bytes are no longer the canonical ones, and that is the rule under test.
         const std::string text = ev::canonicalJson(ev::payloadOf(c)) + " ";
         c["payload_bytes"] = ev::b64(text);
       });
     }},
};

class PairRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PairRefusal, IsRefusedWithItsCode) {
  // HasFailure is checked after enrolment and again after make, because a failed step does not
  // stop its caller. Without the checks, a broken preparation could end in a refusal with the
  // expected code and let the row pass for the wrong reason.
  Account account = enrolled();
  ASSERT_FALSE(HasFailure());
  const TransitionSpec spec = GetParam().make(account);
  ASSERT_FALSE(HasFailure());
  const Transition t = ev::buildTransition(account, spec);
  EXPECT_EQ(codeOf(runTransition(t)), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, PairRefusal, ::testing::ValuesIn(kPairRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// These rows run on an account that has not been paired, where the permit takes the place of
// signatures from old devices.
const Refusal kFirstPairingRefusals[] = {
    {"AuthorisationsBesideAValidPermit",
     [](Account&) {
       TransitionSpec s{.purpose = "ENROLL"};
       // Static because the spec keeps only a pointer to the key and is used after this function
       // has returned; a local key would be gone by then.
       static const ev::SigningKey someone;
       s.authorizers = std::vector<ev::Signer>{{"someone", &someone}};
       return s;
     }},
    {"NoPermit",
     [](Account&) { return tweak("ENROLL", "evidence", setAt("/enrollment_permit", nullptr)); }},
    {"PermitForAnotherCeremony",
     [](Account&) {
       return tweak("ENROLL", "permit", setAt("/ceremony_hash", ev::randomHashText()));
     }},
    {"PermitOfAnotherPurpose",
     [](Account&) { return tweak("ENROLL", "permit", setAt("/purpose", "TRANSITION")); }},
    {"PermitSignedByTheWitness",
     [](Account& a) {
       // The witness key is genuine and the tag is the one for permits, so the row isolates the
       // role that signed.
       return tweak("ENROLL", "permit_receipt",
                    resignWith(a.authority.key(Role::witness), "enrollment-permit"));
     }},
    {"FirstPairingAtEpochTwo",
     [](Account&) { return tweak("ENROLL", "body", setAt("/epoch", 2)); }},
    {"FirstPairingByReplacement", [](Account&) { return TransitionSpec{.purpose = "REPLACE"}; }},
    {"TrustWithAnotherVersion",
     [](Account&) { return tweak("ENROLL", "context", setAt("/trust/version", 2)); }},
};

class FirstPairingRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(FirstPairingRefusal, IsRefusedWithItsCode) {
  // No enrolment here: the account has no pin, so runTransition passes null and the verifier
  // applies its rules for a first pairing.
  Account account;
  const Transition t = ev::buildTransition(account, GetParam().make(account));
  EXPECT_EQ(codeOf(runTransition(t)), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstPairingRefusal, ::testing::ValuesIn(kFirstPairingRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PinValidation, RefusesAPinWhoseKeysRepeatOrWhoseDevicesCoincide) {
  Account account = enrolled();
  const LocalPairPin good = record<LocalPairPin>(account.pin);
  // Shows that the starting pin is valid, so a refusal in the loop can be put down to the one
  // field that its row changes.
  ASSERT_TRUE(validatePin(good));
  struct Row {
    const char* name;
    std::function<void(LocalPairPin&)> change;
  } rows[] = {
      {"agree equals sign", [](LocalPairPin& p) { p.pcAgreeSPKI = p.pcSignSPKI; }},
      {"same device ids", [](LocalPairPin& p) { p.phoneDeviceID = p.pcDeviceID; }},
      {"epoch zero", [](LocalPairPin& p) { p.epoch = 0; }},
      {"upper-case account", [](LocalPairPin& p) { p.accountRef[0] = 'A'; }},
      {"policy of another account",
       [](LocalPairPin& p) { p.recoveryPolicy.accountRef = std::string(64, 'a'); }},
      {"phone agree key is a P-256 key", [](LocalPairPin& p) { p.phoneAgreeSPKI = p.pcAgreeSPKI; }},
  };
  for (const Row& row : rows) {
    // A new copy for each row, so that the changes do not add up.
    LocalPairPin pin = good;
    row.change(pin);
    EXPECT_EQ(codeOf(validatePin(pin)), 2) << row.name;
  }
}

// ---- Lock transitions ------------------------------------------------------------------------

TEST(LockTransition, LockdownAndItsClearFlipTheLock) {
  Account account = enrolled();
  step(account, {.purpose = "LOCKDOWN", .drainSessionIds = {"s-1", "s-2"}});
  EXPECT_EQ(account.pin.at("locked"), true);
  EXPECT_EQ(account.pin.at("lockdown_epoch"), 1);
  step(account, {.purpose = "LOCKDOWN_CLEAR", .withConfirmation = true});
  EXPECT_EQ(account.pin.at("locked"), false);
  EXPECT_EQ(account.pin.at("lockdown_epoch"), 2);
  // Locking and clearing each raise lockdown_epoch, from 1 after the lock to 2 after the clear,
  // and leave the pairing epoch where enrolment put it.
  EXPECT_EQ(account.pin.at("epoch"), 1);
  // The pairing moves on from the new lockdown epoch.
  step(account, {.purpose = "REPLACE", .pc = Device::pc("pc-2")});
}

TEST(LockTransition, EitherDeviceMayLockAndAQuorumMayClear) {
  Account account = enrolled(Recovery::quorum());
  // The PC's signature is enough to lock. Clearing asks for more, as ClearByThePhoneAlone shows
  // below.
  TransitionSpec byPc{.purpose = "LOCKDOWN"};
  byPc.authorizers = std::vector<ev::Signer>{{account.pc->id(), &account.pc->sign()}};
  step(account, byPc);
  // Possible because this account was enrolled with a quorum policy, which gives it recovery
  // signers who can clear the lock.
  step(account, {.purpose = "LOCKDOWN_CLEAR", .lockClearByQuorum = true});
  EXPECT_EQ(account.pin.at("locked"), false);
}

// Same layout as the pair table, but these transitions carry the lock op and so reach
// VerifyLockTransition. Several rows alter a field that a lock has to leave as it is in the pin:
// the epoch, the devices, the policy.
const Refusal kLockRefusals[] = {
    {"LockdownOfALockedPin",
     [](Account& a) {
       // Puts the account in the locked state first; the second lockdown is then built on that
       // pin.
       step(a, {.purpose = "LOCKDOWN"});
       return TransitionSpec{.purpose = "LOCKDOWN"};
     }},
    {"ClearOfAnUnlockedPin", [](Account&) { return TransitionSpec{.purpose = "LOCKDOWN_CLEAR"}; }},
    {"LockdownRaisingTheEpoch",
     [](Account& a) {
       // The pin is at epoch 1 and the body claims 2, as a replacement would. A lock must stay at
       // the pairing's current epoch.
       return tweak("LOCKDOWN", "body", setAt("/epoch", a.pin.at("epoch").get<int>() + 1));
     }},
    {"LockdownRetiringADevice",
     [](Account&) { return TransitionSpec{.purpose = "LOCKDOWN", .retireDeviceIds = {"pc-1"}}; }},
    {"LockdownWithAnotherPcAgreementKey",
     [](Account&) {
       return tweak("LOCKDOWN", "body", setAt("/pc/agreement_key_sha256", ev::randomHashText()));
     }},
    {"LockdownOfAnotherPhone",
     [](Account&) { return tweak("LOCKDOWN", "body", setAt("/phone/device_id", "phone-9")); }},
    {"LockdownWithoutAuthorisation",
     [](Account&) {
       TransitionSpec s{.purpose = "LOCKDOWN"};
       // An empty list is not the same as leaving the field unset, which lets the builder choose
       // the signers. Here it says that nobody signs.
       s.authorizers = std::vector<ev::Signer>{};
       return s;
     }},
    {"ClearByThePhoneAlone",
     [](Account& a) {
       step(a, {.purpose = "LOCKDOWN"});
       TransitionSpec s{.purpose = "LOCKDOWN_CLEAR"};
       // One device may lock but not clear, so whoever holds just the phone cannot lift a
       // lockdown.
       s.authorizers = std::vector<ev::Signer>{{a.phone->id(), &a.phone->sign()}};
       return s;
     }},
    {"ClearByOneRecoverySigner",
     [](Account& a) {
       // The policy change has to come before the lockdown, while the pin is still unlocked.
       step(a, {.purpose = "RECOVERY_POLICY", .recovery = Recovery::quorum()});
       step(a, {.purpose = "LOCKDOWN"});
       TransitionSpec s{.purpose = "LOCKDOWN_CLEAR"};
       const auto& q = a.recovery.signers;
       // One signer out of a quorum that needs two.
       s.authorizers = std::vector<ev::Signer>{{q[0].signerId, q[0].key.get()}};
       return s;
     }},
    {"CommitKeepsTheLockdownEpoch",
     [](Account& a) {
       // The commit repeats the pin's lockdown epoch, although a lockdown has to raise it by one.
       return tweak("LOCKDOWN", "commit", setAt("/lockdown_epoch", a.pin.at("lockdown_epoch")));
     }},
    {"CommitSaysUnlocked",
     [](Account&) { return tweak("LOCKDOWN", "commit", setAt("/locked", false)); }},
    {"CommitUnderThePairTag",
     [](Account& a) {
       // Right key, wrong tag: transition-commit belongs to pair commits. The tag is part of what
       // is checked, so a signature made for one kind of commit does not serve for the other.
       return tweak("LOCKDOWN", "commit_receipt",
                    resignWith(a.authority.key(Role::witness), "transition-commit"));
     }},
    {"EvidencePayloadDiffersFromTheStartedCeremony",
     [](Account&) { return tweak("LOCKDOWN", "expected", setAt("/original_payload", "AAAA")); }},
    {"LockdownChangingThePolicy",
     [](Account&) {
       // A lock leaves the recovery policy alone, so the body has to name the hash of the policy
       // already in the pin.
       return tweak("LOCKDOWN", "body", setAt("/recovery_policy_hash", ev::randomHashText()));
     }},
};

class LockRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(LockRefusal, IsRefusedWithItsCode) {
  // Starts unlocked and with recovery disabled. Rows that need a lock or a quorum get there by
  // calling step inside make, which is what the second HasFailure check is for.
  Account account = enrolled();
  ASSERT_FALSE(HasFailure());
  const TransitionSpec spec = GetParam().make(account);
  ASSERT_FALSE(HasFailure());
  const Transition t = ev::buildTransition(account, spec);
  EXPECT_EQ(codeOf(runTransition(t)), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, LockRefusal, ::testing::ValuesIn(kLockRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Security checkpoints --------------------------------------------------------------------

ScrResult<SecurityCheckpoint> runCheckpoint(const ev::Checkpoint& c) {
  // The nonce handed to the verifier is the one kept in the context, not the one inside the
  // receipt, so a test can make the two disagree from either side. A pin is required, as it is
  // dereferenced.
  const NativeProtocolContext ctx = contextOf(c.context);
  return VerifyCheckpoint(*ctx.trust, *ctx.pin, record<Receipt>(c.receipt),
                          ctx.confirmationNonce.value_or(""), ctx.nowMs);
}

TEST(Checkpoint, CurrentCheckpointPassesAndIsReturnedAsSigned) {
  Account account = enrolled();
  const ev::Checkpoint c = ev::buildCheckpoint(account);
  auto result = runCheckpoint(c);
  ASSERT_TRUE(result) << codeOf(result);
  // Compares the whole record, so a checkpoint that came back with a field changed or dropped
  // would fail here.
  EXPECT_EQ(canonicalText(*result), ev::canonicalJson(c.record));
}

TEST(Checkpoint, LaterAuditPositionWithAnyWellFormedHashPasses) {
  Account account = enrolled();
  Tweaks t;
  t.on("checkpoint", [&](Json& r) {
    // Moves the sequence from 1 to 4. The pin knows the audit hash only for its own position, so
    // for a later one a random hash is accepted; SameAuditSeqOtherHash shows that at the pin's
    // position it has to match.
    r["audit_seq"] = account.pin.at("audit_seq").get<std::uint64_t>() + 3;
    r["audit_hash"] = ev::randomHashText();
  });
  EXPECT_TRUE(runCheckpoint(ev::buildCheckpoint(account, t)));
}

TEST(Checkpoint, StaleCheckpointFailsOnceThePinMoved) {
  Account account = enrolled();
  // Built while the pin is still unlocked; the lockdown in the next step moves the pin away from
  // what this checkpoint states.
  const ev::Checkpoint before = ev::buildCheckpoint(account);
  step(account, {.purpose = "LOCKDOWN"});
  ev::Checkpoint stale = before;
  stale.context = account.context();
  // The new context would not hold the nonce this checkpoint answers. Carrying it over makes sure
  // that the refusal comes from the moved pin and not from a nonce mismatch.
  stale.context["confirmation_nonce"] = before.nonce;
  EXPECT_EQ(codeOf(runCheckpoint(stale)), 2);
}

// record names the part to alter and change supplies the alteration. The account is const here, so
// a row can read the pin but not step it into another state, and there is no code field because
// the test expects 2 for the whole table.
struct CheckpointRefusal {
  const char* name;
  const char* record;
  std::function<ev::Mutate(const Account&)> change;
};

void PrintTo(const CheckpointRefusal& row, std::ostream* os) { *os << row.name; }

const CheckpointRefusal kCheckpointRefusals[] = {
    {"SameAuditSeqOtherHash", "checkpoint",
     [](const Account&) { return setAt("/audit_hash", ev::randomHashText()); }},
    {"AuditSeqBehindThePin", "checkpoint", [](const Account&) { return setAt("/audit_seq", 0); }},
    {"WindowOneMsOverThirtySeconds", "checkpoint",
     [](const Account&) {
       return ev::Mutate(
           [](Json& r) { r["expires_at"] = r["issued_at"].get<std::uint64_t>() + 30001; });
     }},
    {"Expired", "checkpoint", [](const Account& a) { return setAt("/expires_at", a.nowMs); }},
    {"OtherNonce", "checkpoint", [](const Account&) { return setAt("/nonce", ev::randomNonce()); }},
    {"OtherEpoch", "checkpoint", [](const Account&) { return setAt("/epoch", 2); }},
    {"OtherLockState", "checkpoint", [](const Account&) { return setAt("/locked", true); }},
    {"OtherCertificate", "checkpoint",
     [](const Account&) { return setAt("/pair_cert_hash", ev::randomHashText()); }},
    {"OtherPolicy", "checkpoint",
     [](const Account&) { return setAt("/recovery_policy_hash", ev::randomHashText()); }},
    {"SignedByTheIntegrityKey", "checkpoint_receipt",
     [](const Account& a) {
       // Signed again with the tag for checkpoints, but by the integrity key instead of the one
       // that is entitled to issue them.
       return resignWith(a.authority.key(Role::integrity), "security-checkpoint");
     }},
    {"SignatureBroken", "checkpoint_receipt", [](const Account&) { return ev::breakSignature(); }},
    {"RetainedNonceMalformed", "context",
     [](const Account&) { return setAt("/confirmation_nonce", "AAAA"); }},
};

class CheckpointRefused : public ::testing::TestWithParam<CheckpointRefusal> {};

TEST_P(CheckpointRefused, IsRefusedAsEvidence) {
  // The account is at epoch 1 and audit sequence 1 and is unlocked. Against that pin, the table's
  // epoch 2, sequence 0 and locked = true are each a mismatch.
  Account account = enrolled();
  const ev::Checkpoint c =
      ev::buildCheckpoint(account, Tweaks(GetParam().record, GetParam().change(account)));
  EXPECT_EQ(codeOf(runCheckpoint(c)), 2);
}

INSTANTIATE_TEST_SUITE_P(Table, CheckpointRefused, ::testing::ValuesIn(kCheckpointRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qela::scr::test
