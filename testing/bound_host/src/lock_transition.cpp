/*
 * Has the evidence kit build a transition while three hooks swap in the real key store's part. The
 * body hook sets the PC's key hashes and saves the result, the evidence hook signs that saved
 * body, and the commit hook derives the audit entry from it, so they depend on running in this
 * order.
 */
#include "qela/bound_host/lock_transition.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace qela::host::testkit {

namespace ev = qela::evidence;

LockTransition pcSignedLockTransition(ev::Account& account, ScrKeyStore& keys,
                                      const std::string& purpose) {
  // The key store answers for its current account only.
  if (!keys.resumeAccount(account.accountRef)) {
    throw std::runtime_error("the key store does not resume the account");
  }
  const auto sign = keys.signSpki(account.accountRef);
  const auto agree = keys.agreeSpki(account.accountRef);
  if (!sign || !agree) throw std::runtime_error("the key store has no PC keys for the account");
  const std::string signHash = ev::sha256Hex(*sign);
  const std::string agreeHash = ev::sha256Hex(*agree);

  LockTransition lock;
  lock.spec = {.purpose = purpose, .withConfirmation = true};
  const std::string pcId = account.pc->id();
  // Shared, because the hooks stay in the returned spec and may run again after this function's
  // locals are gone.
  auto body = std::make_shared<ev::Json>();
  auto entry = std::make_shared<ev::Json>();
  lock.spec.tweaks.on("body", [signHash, agreeHash, body](ev::Json& b) {
    b["pc"]["signing_key_sha256"] = signHash;
    b["pc"]["agreement_key_sha256"] = agreeHash;
    *body = b;
  });
  lock.spec.tweaks.on("evidence", [&account, &keys, signHash, body, pcId](ev::Json& evidence) {
    ev::Json& list = evidence["authorizations"];
    for (ev::Json& proof : list) {
      if (proof.at("signer_id") != pcId) continue;
      // Another account may have become current by the time of a rebuild, so the account is
      // resumed again before signing.
      if (!keys.resumeAccount(account.accountRef)) {
        throw std::runtime_error("the key store does not resume the account");
      }
      const auto signature =
          keys.signDomainMessage(account.accountRef, ev::frame("transition", *body));
      if (!signature) throw std::runtime_error("the key store does not sign the transition");
      proof["key_hash"] = signHash;
      proof["signature"] = ev::b64(*signature);
    }
    // The new key hash can change the PC's place: one that went from "c…" to "1…" now belongs
    // before a phone's "7…".
    std::sort(list.begin(), list.end(), [](const ev::Json& a, const ev::Json& b) {
      return a.at("key_hash").get<std::string>() < b.at("key_hash").get<std::string>();
    });
  });
  lock.spec.tweaks.on("commit", [&account, body, entry, purpose](ev::Json& commit) {
    // Chains to the audit hash the pin holds when the hook runs, so a rebuild after the pin moved
    // gives another entry.
    const ev::Json proposal = {{"seq", commit.at("audit_seq")},
                               {"at", body->at("issued_at")},
                               {"event", purpose},
                               {"subject_ref", account.accountRef},
                               {"evidence_hash", commit.at("evidence_hash")},
                               {"prev_hash", account.pin.at("audit_hash")}};
    commit["audit_hash"] = ev::sha256Hex("QELA-AUDIT|1\n" + ev::canonicalJson(proposal));
    *entry = {{"operation_id", body->at("operation_id")},
              {"evidence_hash", commit.at("evidence_hash")},
              {"audit_proposal", proposal},
              {"audit_hash", commit.at("audit_hash")},
              {"prepared", true}};
  });
  lock.t = ev::buildTransition(account, lock.spec);
  // Filled by the commit hook, so it can be copied only after the build.
  lock.auditEntry = *entry;
  return lock;
}

}  // namespace qela::host::testkit
