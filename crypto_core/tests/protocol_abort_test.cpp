// Ceremony abort receipts against ceremonies and receipts forged independently of the core's
// record code.

#include "protocol_abort.h"

#include <dlfcn.h>

#include <functional>
#include <ostream>

#include "protocol_test_kit.h"

namespace qela::scr::test {
namespace {

using ev::Account;
using ev::Role;
using ev::setAt;
using ev::Tweaks;

// Sends the three parts of a built abort through the same serialising step, so the passing and the
// refused cases differ in their evidence and not in how they are called. The result holds either
// the answer's bytes or the code that codeOf reads.
ScrResult<std::vector<std::uint8_t>> runAbort(const ev::Abort& a) {
  return ceremonyAbortJSON(wire(a.context), wire(a.expected), wire(a.receipt));
}

// Builds an ENROLL transition and then adopts it with the same spec, leaving an account that a
// REPLACE ceremony can follow. Table rows that read the account's pin need this one, not a bare
// Account.
Account enrolledAccount() {
  Account account;
  const ev::TransitionSpec spec{.purpose = "ENROLL"};
  ev::adopt(account, spec, ev::buildTransition(account, spec));
  return account;
}

// The answer is compared as exact text with the forger's canonical JSON, so a changed member order
// or stray space fails as surely as a wrong value.
TEST(CeremonyAbort, AbortBeforeAnyEvidenceOfAFirstPairing) {
  const Account account;
  const ev::Abort a = ev::buildAbort(account, "ENROLL", false);
  auto r = runAbort(a);
  ASSERT_TRUE(r) << codeOf(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), ev::canonicalJson(a.result));
}

TEST(CeremonyAbort, AbortAfterEvidenceOfAReplacement) {
  const Account account = enrolledAccount();
  const ev::Abort a = ev::buildAbort(account, "REPLACE", true);
  auto r = runAbort(a);
  ASSERT_TRUE(r) << codeOf(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), ev::canonicalJson(a.result));
}

TEST(CeremonyAbort, CeremonyIssuedAnHourAgoCanStillBeAborted) {
  const Account account = enrolledAccount();
  // Both times move back together, which keeps the ceremony's window at 120000 ms. It therefore
  // closed 3480000 ms, or 58 minutes, before nowMs, and the abort must still pass. The abort
  // receipt has no such tolerance: the row ReceiptIssuedAnHourAgo is refused.
  Tweaks t("body", [&](Json& b) {
    b["issued_at"] = account.nowMs - 3600000;
    b["expires_at"] = account.nowMs - 3600000 + 120000;
  });
  EXPECT_TRUE(runAbort(ev::buildAbort(account, "REPLACE", true, t)));
}

// One way to spoil an otherwise good abort. The flags choose the starting account and ceremony,
// and the function supplies the change.
struct AbortRefusal {
  const char* name;
  // True starts from an enrolled account and a REPLACE ceremony, false from a bare account and
  // ENROLL.
  bool paired;
  bool afterEvidence;
  // A function rather than a ready Tweaks, because rows need the clock, pin or keys of an account
  // that exists only once the test runs.
  std::function<Tweaks(const Account&)> tweaks;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the row
// type. Without it a failure would print the struct's raw bytes.
void PrintTo(const AbortRefusal& row, std::ostream* os) { *os << row.name; }

Tweaks oneTweak(std::string name, ev::Mutate m) { return Tweaks(std::move(name), std::move(m)); }

// The names become test names, so a new row needs a unique one made of letters, digits or
// underscores. A row that reads the account's pin must have paired set to true.
const AbortRefusal kAbortRefusals[] = {
    {"NoEvidenceButAnAuditSequence", false, false,
     [](const Account&) { return oneTweak("expected", setAt("/audit_seq", 1)); }},
    {"NoEvidenceButAnAuditHash", false, false,
     [](const Account&) {
       return oneTweak("expected", setAt("/audit_hash", ev::randomHashText()));
     }},
    {"EvidenceAuditedAtThePinsOwnSequence", true, true,
     [](const Account& a) {
       // Equality is the boundary here: if the pin stands at sequence n, the expected record also
       // says n, and evidence has to be audited later than that.
       return oneTweak("expected", setAt("/audit_seq", a.pin.at("audit_seq")));
     }},
    {"EvidenceWithAZeroAuditHash", true, true,
     [](const Account&) {
       return oneTweak("expected", setAt("/audit_hash", std::string(64, '0')));
     }},
    {"StatusNotFinal", true, true,
     [](const Account&) { return oneTweak("abort", setAt("/status", "ABORTED")); }},
    {"ReceiptIssuedAnHourAgo", true, true,
     [](const Account& a) {
       // The window is 10000 ms long, within the thirty second limit, so the row fails for its
       // age: it ended 3590000 ms before nowMs.
       Tweaks t;
       t.on("abort", setAt("/issued_at", a.nowMs - 3600000))
           .on("abort", setAt("/expires_at", a.nowMs - 3590000));
       return t;
     }},
    {"ReceiptWindowOneMsOverThirtySeconds", true, true,
     [](const Account&) {
       // Counts from the receipt's own issue time, giving a window of 30001 ms where 30000 is the
       // limit named by the row.
       return oneTweak(
           "abort", [](Json& r) { r["expires_at"] = r["issued_at"].get<std::uint64_t>() + 30001; });
     }},
    {"ReceiptForAnotherOperation", true, true,
     [](const Account&) { return oneTweak("abort", setAt("/operation_id", "op-x")); }},
    {"ReceiptForAnotherNonce", true, true,
     [](const Account&) { return oneTweak("abort", setAt("/nonce", ev::randomNonce())); }},
    {"ReceiptForOtherEvidence", true, true,
     [](const Account&) {
       return oneTweak("abort", setAt("/evidence_hash", ev::randomHashText()));
     }},
    {"ReceiptSignedByTheIntegrityKey", true, true,
     [](const Account& a) {
       // The empty mutation keeps the body and the label as they were and changes just the signing
       // key. Capturing the account by reference works because the test's account outlives the
       // buildAbort call that runs this.
       return oneTweak("abort_receipt", [&a](Json& r) {
         r = ev::resign(r, "operation-abort", a.authority.key(Role::integrity), [](Json&) {});
       });
     }},
    {"ReceiptSignatureBroken", true, false,
     [](const Account&) { return oneTweak("abort_receipt", ev::breakSignature()); }},
    {"ContextCarriesAConfirmationNonce", true, true,
     [](const Account&) {
       // The nonce is freshly made and well formed, so what is refused is its presence in an
       // abort's context.
       return oneTweak("context", setAt("/confirmation_nonce", ev::randomNonce()));
     }},
    {"ContextWithAnExtraMember", true, true,
     [](const Account&) { return oneTweak("context", setAt("/extra", nullptr)); }},
    {"ContextWithoutTrust", true, true,
     [](const Account&) { return oneTweak("context", setAt("/trust", nullptr)); }},
    {"BodyNotFollowingThePin", true, true,
     [](const Account&) { return oneTweak("body", setAt("/epoch", 5)); }},
    {"FirstPairingBodyAgainstAPin", true, false,
     [](const Account&) { return oneTweak("body", setAt("/previous_cert_hash", nullptr)); }},
    {"ExpectedNonceMalformed", true, true,
     [](const Account&) { return oneTweak("expected", setAt("/nonce", "AAAA")); }},
    {"ExpectedWithAnExtraMember", true, true,
     [](const Account&) { return oneTweak("expected", setAt("/x", 1)); }},
};

class AbortRefused : public ::testing::TestWithParam<AbortRefusal> {};

TEST_P(AbortRefused, IsRefusedAsEvidence) {
  // The account has to exist before the row's tweaks are asked for, since they read its state.
  const Account account = GetParam().paired ? enrolledAccount() : Account();
  const ev::Abort a = ev::buildAbort(account, GetParam().paired ? "REPLACE" : "ENROLL",
                                     GetParam().afterEvidence, GetParam().tweaks(account));
  EXPECT_EQ(codeOf(runAbort(a)), 2);
}

INSTANTIATE_TEST_SUITE_P(Table, AbortRefused, ::testing::ValuesIn(kAbortRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// Junk is tried as the context and then as the receipt, with the other two arguments good each
// time, so the refusal can come only from the junk. Unparsable text gets the same code 2 as forged
// evidence.
TEST(CeremonyAbort, MalformedInputIsAnEvidenceFailureToo) {
  const Account account;
  const ev::Abort a = ev::buildAbort(account, "ENROLL", false);
  const std::string junk = "{\"a\":";
  EXPECT_EQ(codeOf(ceremonyAbortJSON(detail::bytesOfText(junk), wire(a.expected), wire(a.receipt))),
            2);
  EXPECT_EQ(codeOf(ceremonyAbortJSON(wire(a.context), wire(a.expected), detail::bytesOfText(junk))),
            2);
}

}  // namespace
}  // namespace qela::scr::test

// The export as the native host calls it: the built library loaded from the program's folder.
namespace qela::scr::test {
namespace {

TEST(CeremonyAbortExport, AnswersTheVerifiedAbortAndRefusesABrokenReceipt) {
  const std::string path = std::string(QELA_BIN_DIR) + "/libqela_scr.so";
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a call, and
  // RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Fn =
      int (*)(const unsigned char*, unsigned long long, const unsigned char*, unsigned long long,
              const unsigned char*, unsigned long long, unsigned char**, unsigned long long*);
  using Free = void (*)(unsigned char*, unsigned long long);
  // The signature above is written by hand and the cast is unchecked, so it must be kept equal to
  // the exported function's real one.
  auto* verifyAbort = reinterpret_cast<Fn>(dlsym(lib, "scr_ceremony_abort_verify"));
  auto* release = reinterpret_cast<Free>(dlsym(lib, "scr_free"));
  ASSERT_NE(verifyAbort, nullptr);
  ASSERT_NE(release, nullptr);

  const ev::Account account;
  for (const bool broken : {false, true}) {
    const ev::Abort a =
        ev::buildAbort(account, "ENROLL", false,
                       broken ? ev::Tweaks("abort_receipt", ev::breakSignature()) : ev::Tweaks());
    // The byte vectors need names because the call receives bare pointers into them.
    const auto c = wire(a.context);
    const auto e = wire(a.expected);
    const auto r = wire(a.receipt);
    unsigned char* out = nullptr;
    // Starts at a value other than zero so that the broken case proves the export itself writes 0
    // on failure.
    unsigned long long outLen = 7;
    const int rc =
        verifyAbort(c.data(), c.size(), e.data(), e.size(), r.data(), r.size(), &out, &outLen);
    if (broken) {
      EXPECT_EQ(rc, SCR_ERR_CRYPTO);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(outLen, 0U);
    } else {
      ASSERT_EQ(rc, SCR_OK);
      // The string is built from the returned length, so the test doesn't depend on a terminating
      // zero.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLen), ev::canonicalJson(a.result));
    }
    // The buffer comes from the library and goes back through its own free function. After a
    // refusal this passes null and 0, which that function must therefore accept.
    release(out, outLen);
  }
}

}  // namespace
}  // namespace qela::scr::test
