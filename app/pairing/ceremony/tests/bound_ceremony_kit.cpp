/*
 * Lets tests take a first pairing through the host's channel handlers and then resume it against
 * fake services. freezeEnrolment builds the pairing records with hooks that call the host midway,
 * so the host's own keys and signature end up in them. routeCeremonyService answers for that
 * frozen pairing, and adoptEnrolment makes it the account's pin, which the checkpoint route needs
 * before it will answer. The routes keep references to the host, the mutex and the frozen pairing,
 * so all three must outlive the service's use of them.
 */
#include "bound_ceremony_kit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "qela/host/files/file_channel.h"
#include "qela/host/files/scr_file_operations.h"

namespace qela::app::testkit {

using channels::ChannelBytes;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::LoggedRequest;
using qela::testing::PathParams;
using qela::testing::ScriptedReply;

namespace {

ScriptedReply json(const ev::Json& j) { return ScriptedReply::json(200, j.dump()); }

// A failed call, a missing key and a value that is not text all give an empty string, so callers
// check for success separately.
std::string textOf(const MethodResult& r, std::string_view key) {
  const ChannelValue* v = r.isSuccess() ? r.value().find(key) : nullptr;
  return v != nullptr && v->asString() != nullptr ? *v->asString() : std::string();
}

ChannelBytes bytes(const std::string& s) { return ChannelBytes(s.begin(), s.end()); }

// Works on its own copy, so the caller's body keeps its hashes.
ev::Json withoutKeyHashes(ev::Json body) {
  for (const char* side : {"pc", "phone"}) {
    body[side].erase("signing_key_sha256");
    body[side].erase("agreement_key_sha256");
  }
  return body;
}

}  // namespace

// File work is cancelled before the pairing engine, and the call is counted even when there are no
// file operations.
void PairHost::cancelOperations() {
  ++cancels;
  if (m_files != nullptr) m_files->cancel();
  m_host.engine().cancel();
}

MethodResult PairHost::invoke(std::string_view channel, std::string_view method,
                              const ChannelValue& arguments) {
  if (channel == kScrPairChannel) return host::handlePairCall(*this, method, arguments);
  // Without file operations only the pairing channel answers; the life-cycle channel is then
  // reported as not implemented too.
  if (m_files == nullptr) return MethodResult::notImplemented();
  if (channel == kScrLifecycleChannel) return host::handleLifecycleCall(*this, method, arguments);
  if (channel != kScrFileChannel) return MethodResult::notImplemented();
  MethodResult answer = host::handleFileCall(*m_files, method, arguments);
  // Only a successful reply with a map under "target" replaces the remembered one, so a failed
  // call leaves the earlier target in place.
  if (const ChannelValue* target = answer.isSuccess() ? answer.value().find("target") : nullptr;
      target != nullptr && target->asMap() != nullptr) {
    std::lock_guard guard(m_mutex);
    m_lastTarget = *target;
  }
  return answer;
}

FrozenCeremony freezeEnrolment(host::testkit::BoundHost& host, channels::MethodInvoker& pair) {
  // The hooks below hold copies of this lambda, and they stay in the returned spec. The pairing
  // channel and the host's account are held by reference, so both must outlive the result.
  auto call = [&pair](std::string_view method, ChannelMap args) {
    return pair.invoke(kScrPairChannel, method, ChannelValue(std::move(args)));
  };
  FrozenCeremony run;
  ev::Account& account = host.account;
  account.pin = nullptr;
  account.nowMs = host.clock.nowUnixMs();
  const ev::Json candidate = {{"account_ref", account.accountRef},
                              {"user_id", account.userId},
                              {"pc_device_id", account.pc->id()},
                              {"purpose", "ENROLL"}};
  const auto prepared = call("prepareCeremonyIdentity", {{"candidate", bytes(candidate.dump())}});
  // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing. After a failure
  // the nonce is simply empty.
  EXPECT_TRUE(prepared.isSuccess()) << prepared.errorCode();
  const std::string pcNonce = textOf(prepared, "pcClientNonce");
  const std::string pcId = account.pc->id();
  // Shared between the hooks: the body hook fills both objects, and the hooks for attestations,
  // keys and certificate read them, so it has to run first.
  auto body = std::make_shared<ev::Json>();
  auto begun = std::make_shared<ev::Json>();
  run.spec = {.purpose = "ENROLL", .withConfirmation = true};
  run.spec.tweaks.on("body", [call, pcNonce, body, begun](ev::Json& b) {
    b["pc"]["client_nonce"] = pcNonce;
    // The host gets the body without key hashes, since its keys are known only from this answer.
    // The hashes are filled in right after it.
    const auto answer =
        call("beginInitialCeremony", {{"preparation", bytes(withoutKeyHashes(b).dump())}});
    ASSERT_TRUE(answer.isSuccess()) << answer.errorCode();
    *begun = {{"signSpki", textOf(answer, "signSpki")}, {"agreeSpki", textOf(answer, "agreeSpki")}};
    // The hash covers the decoded key bytes, not their base64 text.
    b["pc"]["signing_key_sha256"] =
        ev::sha256Hex(ev::unb64(begun->at("signSpki").get<std::string>()));
    b["pc"]["agreement_key_sha256"] =
        ev::sha256Hex(ev::unb64(begun->at("agreeSpki").get<std::string>()));
    *body = b;
  });
  for (const char* role : {"SIGN", "AGREE"}) {
    run.spec.tweaks.on(std::string("attestation:") + pcId + "/" + role, [body, role](ev::Json& a) {
      // The attestation has to name the same key as the body, so its hash is copied from there for
      // each role.
      a["key_hash"] = body->at("pc").at(std::string(role) == "SIGN" ? "signing_key_sha256"
                                                                    : "agreement_key_sha256");
    });
  }
  run.spec.tweaks.on("keys", [pcId, begun](ev::Json& keys) {
    for (ev::Json& k : keys) {
      // Only the PC's entries take the host's keys; entries of other devices stay as built.
      if (k.at("device_id") != pcId) continue;
      k["spki"] = begun->at(k.at("role") == "SIGN" ? "signSpki" : "agreeSpki");
    }
  });
  run.spec.tweaks.on("certificate", [call, pcId, body](ev::Json& cert) {
    // This time the host receives the complete body, key hashes included, in canonical form.
    const auto signedCall =
        call("signInitialCeremony", {{"originalCeremony", bytes(ev::canonicalJson(*body))}});
    ASSERT_TRUE(signedCall.isSuccess()) << signedCall.errorCode();
    ev::Json& list = cert["signatures"];
    for (ev::Json& proof : list) {
      if (proof.at("signer_id") != pcId) continue;
      proof["key_hash"] = textOf(signedCall, "pcKeyHash");
      proof["signature"] = textOf(signedCall, "pcProof");
    }
    // Putting in the PC's real key hash can break the ascending order of the list, so it is sorted
    // again.
    std::sort(list.begin(), list.end(), [](const ev::Json& a, const ev::Json& b) {
      return a.at("key_hash").get<std::string>() < b.at("key_hash").get<std::string>();
    });
  });
  auto entry = std::make_shared<ev::Json>();
  run.spec.tweaks.on("commit", [&account, body, entry](ev::Json& commit) {
    const ev::Json proposal = {{"seq", commit.at("audit_seq")},
                               {"at", body->at("issued_at")},
                               {"event", "ENROLL"},
                               {"subject_ref", account.accountRef},
                               {"evidence_hash", commit.at("evidence_hash")},
                               {"prev_hash", ev::kZeroHash}};
    // The hash covers a fixed prefix line followed by the canonical proposal. The same value goes
    // into the commit and into the audit entry, so the two agree.
    commit["audit_hash"] = ev::sha256Hex("QELA-AUDIT|1\n" + ev::canonicalJson(proposal));
    *entry = {{"operation_id", body->at("operation_id")},
              {"evidence_hash", commit.at("evidence_hash")},
              {"audit_proposal", proposal},
              {"audit_hash", commit.at("audit_hash")},
              {"prepared", true}};
  });
  // The hooks run during this call, so the entry can be copied only afterwards.
  run.t = ev::buildTransition(account, run.spec);
  run.auditEntry = *entry;
  return run;
}

void adoptEnrolment(host::testkit::BoundHost& host, const FrozenCeremony& enrolment) {
  ev::Account& account = host.account;
  ev::adopt(account, enrolment.spec, enrolment.t);
  // Has to follow adopt, which sets the pin these two values overwrite. A key absent from the
  // store gives empty text instead of an exception.
  account.pin["pc_sign_spki"] =
      ev::b64(host.keys().signSpki(account.accountRef).value_or(ev::Bytes{}));
  account.pin["pc_agree_spki"] =
      ev::b64(host.keys().agreeSpki(account.accountRef).value_or(ev::Bytes{}));
}

void routeCeremonyService(qela::testing::FakeService& service, host::testkit::BoundHost& host,
                          std::mutex& mutex, FrozenCeremony& frozen) {
  service.route("GET", "/v1/security/operations/{id}",
                [&mutex, &frozen](const LoggedRequest&, const PathParams& p) {
                  std::lock_guard guard(mutex);
                  // A copy, so the fields added for the reply do not end up in the stored entry.
                  ev::Json reply = frozen.auditEntry;
                  if (p.at("id") != reply.at("operation_id")) return ScriptedReply::json(404, "{}");
                  // The payload is the canonical body, the same bytes the host was given to sign.
                  reply["payload_bytes"] = b64url(ev::canonicalJson(frozen.t.body));
                  reply["frozen_evidence"] = b64url(frozen.t.evidence.dump());
                  return json(reply);
                });
  service.route("POST", "/v1/security/operations/{id}/confirmation-challenge",
                [](const LoggedRequest& r, const PathParams& p) {
                  const ev::Json body = ev::Json::parse(r.body);
                  return json({{"nonce", body.at("nonce")}, {"operation_id", p.at("id")}});
                });
  service.route("POST", "/witness/v1/operations/confirm",
                [&host, &mutex, &frozen](const LoggedRequest& r, const PathParams&) {
                  std::lock_guard guard(mutex);
                  const ev::Json body = ev::Json::parse(r.body);
                  // Refuses any request that carries an Authorization header, so a client that
                  // sent its session token to the witness would fail the test.
                  if (!r.header("authorization").empty()) return ScriptedReply::json(403, "{}");
                  // The witness confirms the operation for the nonce the PC sent.
                  const ev::Json confirmation =
                      ev::resign(frozen.t.confirmation, "transition-confirmation",
                                 host.account.authority.key(ev::Role::witness),
                                 ev::setAt("/nonce", body.at("nonce").get<std::string>()));
                  return json({{"witness", frozen.t.witness}, {"confirmation", confirmation}});
                });
  for (const char* path : {"/v1/security/enroll", "/v1/security/transition",
                           "/v1/security/lockdown", "/v1/security/lockdown/clear"}) {
    service.route("POST", path,
                  [](const LoggedRequest&, const PathParams&) { return json(ev::Json::object()); });
  }
  service.route("POST", "/witness/v1/checkpoints",
                [&host, &mutex](const LoggedRequest& r, const PathParams&) {
                  std::lock_guard guard(mutex);
                  const ev::Json body = ev::Json::parse(r.body);
                  ev::Account& account = host.account;
                  // The pin is null from freezeEnrolment until adoptEnrolment, so a checkpoint
                  // asked for in between gets 403.
                  if (!r.header("authorization").empty() ||
                      body.at("account_ref") != account.accountRef || account.pin.is_null()) {
                    return ScriptedReply::json(403, "{}");
                  }
                  account.nowMs = host.clock.nowUnixMs();
                  // With the pin at position 4, the receipt says 5 and the pin moves to 5, so the
                  // next request gets 6.
                  const std::uint64_t seq = account.pin.at("audit_seq").get<std::uint64_t>() + 1;
                  const std::string hash = ev::randomHashText();
                  ev::Tweaks tweaks;
                  tweaks.on("checkpoint", ev::setAt("/nonce", body.at("nonce").get<std::string>()));
                  tweaks.on("checkpoint", ev::setAt("/audit_seq", seq));
                  tweaks.on("checkpoint", ev::setAt("/audit_hash", hash));
                  const ev::Json receipt = ev::buildCheckpoint(account, tweaks).receipt;
                  // The witness has now seen the account one position on.
                  account.pin["audit_seq"] = seq;
                  // Moved only after the receipt was built, because the builder reads the account
                  // and should still see the earlier position.
                  account.pin["audit_hash"] = hash;
                  return json(receipt);
                });
}

}  // namespace qela::app::testkit
