// Writing and opening containers through the built library's exports only, as the native host
// does: the evidence kit pairs the account, signs the manifest with the PC's key, forges the
// FILE_ACCESS action, the integrity receipt and the approval core and signs the phone's
// approval; the library seals, verifies, releases and opens.

#include <gtest/gtest.h>
#include <qela/evidence/forge.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qela_scr.h"
#include "v3_exports.h"

namespace {

namespace ev = qela::evidence;
using ev::Bytes;
using ev::Json;
using qela::scr::test::bytesOf;
using qela::scr::test::Exports;
using qela::scr::test::PhoneExchange;

struct Begun {
  int code = -1;
  Json plan;
};

struct Finished {
  int code = -1;
  Bytes container;
  Json target;
};

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_lib.loaded());
    const ev::TransitionSpec spec{.purpose = "ENROLL"};
    ev::adopt(m_account, spec, ev::buildTransition(m_account, spec));
  }

  std::string context() const { return ev::canonicalJson(m_account.context()); }

  Begun begin(const Json& metadata, const Bytes& plaintext, const std::string* edit = nullptr,
              const std::string& ctx = {}) const {
    const std::string c = ctx.empty() ? context() : ctx;
    const std::string meta = ev::canonicalJson(metadata);
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    Begun b;
    b.code = m_lib.begin(bytesOf(c), c.size(), bytesOf(meta), meta.size(),
                         edit != nullptr ? bytesOf(*edit) : nullptr,
                         plaintext.empty() ? nullptr : plaintext.data(), plaintext.size(), &out,
                         &outLen);
    if (b.code == SCR_OK) {
      b.plan = Json::parse(std::string(reinterpret_cast<const char*>(out), outLen));
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(outLen, 0U);
    }
    m_lib.free(out, outLen);
    return b;
  }

  Finished finish(const std::string& candidate, const Bytes& signature) const {
    const std::string c = context();
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    unsigned char* target = nullptr;
    unsigned long long targetLen = 0;
    Finished f;
    f.code = m_lib.finish(bytesOf(c), c.size(), bytesOf(candidate), signature.data(), &out, &outLen,
                          &target, &targetLen);
    if (f.code == SCR_OK) {
      f.container.assign(out, out + outLen);
      f.target = Json::parse(std::string(reinterpret_cast<const char*>(target), targetLen));
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(target, nullptr);
      EXPECT_EQ(outLen + targetLen, 0U);
    }
    m_lib.bytesFree(out, outLen);
    m_lib.free(target, targetLen);
    return f;
  }

  // One JSON answer of an export that takes (out, outLen) last; {"refused": code} otherwise.
  template <typename Call>
  Json answer(Call call) const {
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    const int rc = call(&out, &outLen);
    Json j = rc == SCR_OK ? Json::parse(std::string(reinterpret_cast<const char*>(out), outLen))
                          : Json{{"refused", rc}};
    if (rc != SCR_OK) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(outLen, 0U);
    }
    m_lib.free(out, outLen);
    return j;
  }

  Bytes pcSignature(const Json& plan) const {
    return m_account.pc->sign().sign(ev::unb64(plan.at("signing_bytes").get<std::string>()));
  }

  Json inspect(const Bytes& container) const {
    const std::string c = context();
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    const int rc =
        m_lib.inspect(bytesOf(c), c.size(), container.data(), container.size(), &out, &outLen);
    Json j = rc == SCR_OK ? Json::parse(std::string(reinterpret_cast<const char*>(out), outLen))
                          : Json{{"refused", rc}};
    m_lib.free(out, outLen);
    return j;
  }

  static Json metadata(const std::string& name = "report.pdf") {
    return {{"file_id", "file-1"}, {"name", name}};
  }

  Exports m_lib;
  ev::Account m_account;
};

TEST_F(Writer, SealedContainerInspectsAsTheTargetTheFinishReturned) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{600001}}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = ev::randomBytes(size);
    const Begun b = begin(metadata(), plaintext);
    ASSERT_EQ(b.code, SCR_OK);
    const Json& header = b.plan.at("header");
    EXPECT_EQ(header.at("revision"), 1);
    EXPECT_EQ(header.at("plain_size"), size);
    EXPECT_EQ(header.at("plain_sha256"), ev::sha256Hex(plaintext));
    EXPECT_EQ(header.at("owner_account_ref"), m_account.accountRef);
    EXPECT_TRUE(b.plan.at("source_target").is_null());
    // What the PC signs is the framed manifest payload, computed here without the core.
    const Bytes payload = ev::unb64(b.plan.at("manifest_payload").get<std::string>());
    EXPECT_EQ(ev::unb64(b.plan.at("signing_bytes").get<std::string>()),
              ev::frameText("access-manifest", payload));
    const Json manifest = Json::parse(std::string(payload.begin(), payload.end()));
    ASSERT_EQ(manifest.at("recipients").size(), 1U);
    EXPECT_EQ(manifest.at("recipients")[0].at("recipient_key_hash"), m_account.phone->agreeHash());
    EXPECT_EQ(manifest.at("signer_key_hash"), m_account.pc->signHash());

    const Finished f = finish(b.plan.at("candidate_handle"), pcSignature(b.plan));
    ASSERT_EQ(f.code, SCR_OK);
    // The encrypted part of an empty file is the tag alone.
    const std::size_t h = ev::canonicalBytes(header).size();
    const std::size_t m = (std::size_t{f.container[36 + h + size]} << 24) |
                          (std::size_t{f.container[37 + h + size]} << 16) |
                          (std::size_t{f.container[38 + h + size]} << 8) |
                          f.container[39 + h + size];
    EXPECT_EQ(f.container.size(), 40 + h + size + m);
    EXPECT_EQ(f.target.at("file_sha256"), ev::sha256Hex(f.container));
    EXPECT_EQ(f.target.at("body_hash"), ev::sha256Hex(std::span(f.container).first(36 + h + size)));
    EXPECT_EQ(inspect(f.container).at("target"), f.target);
  }
}

TEST_F(Writer, FinishRefusesWhatThePinnedPcKeyDidNotSignLowS) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& signing)> sign;
  };
  const ev::SigningKey stranger;
  const Case cases[] = {
      {"high-S form of the PC's signature",
       [&](const Bytes& s) { return m_account.pc->sign().signHighS(s); }},
      {"signature of another key", [&](const Bytes& s) { return stranger.sign(s); }},
      {"PC signature of other bytes",
       [&](const Bytes& s) {
         Bytes other = s;
         other.back() ^= 1;
         return m_account.pc->sign().sign(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Begun b = begin(metadata(), ev::randomBytes(64));
    ASSERT_EQ(b.code, SCR_OK);
    const std::string candidate = b.plan.at("candidate_handle");
    const Bytes signing = ev::unb64(b.plan.at("signing_bytes").get<std::string>());
    EXPECT_EQ(finish(candidate, c.sign(signing)).code, SCR_ERR_CRYPTO);
    // A refused finish consumes the candidate: the good signature comes too late.
    EXPECT_EQ(finish(candidate, pcSignature(b.plan)).code, SCR_ERR_SESSION);
  }
}

TEST_F(Writer, CandidateFinishesOnlyOnce) {
  const Begun b = begin(metadata(), ev::randomBytes(10));
  ASSERT_EQ(b.code, SCR_OK);
  EXPECT_EQ(finish(b.plan.at("candidate_handle"), pcSignature(b.plan)).code, SCR_OK);
  EXPECT_EQ(finish(b.plan.at("candidate_handle"), pcSignature(b.plan)).code, SCR_ERR_SESSION);
}

TEST_F(Writer, BeginRefusesBadMetadataContextOrEditHandle) {
  Json locked = m_account.context();
  locked["pin"]["locked"] = true;
  Json withNonce = m_account.context();
  withNonce["approval_nonce"] = ev::b64(ev::randomBytes(32));
  const std::string unknownEdit(32, 'a');
  struct Case {
    const char* name;
    Json metadata;
    std::string context;
    const std::string* edit;
    int code;
  };
  const Case cases[] = {
      {"unsafe name", metadata("a/b.txt"), "", nullptr, SCR_ERR_CRYPTO},
      {"name with a trailing dot", metadata("report."), "", nullptr, SCR_ERR_CRYPTO},
      {"file id outside the identifier alphabet",
       {{"file_id", "file 1"}, {"name", "a.txt"}},
       "",
       nullptr,
       SCR_ERR_CRYPTO},
      {"extra metadata key",
       {{"file_id", "f"}, {"name", "a.txt"}, {"x", 1}},
       "",
       nullptr,
       SCR_ERR_CRYPTO},
      {"locked pin", metadata(), ev::canonicalJson(locked), nullptr, SCR_ERR_CRYPTO},
      {"approval context", metadata(), ev::canonicalJson(withNonce), nullptr, SCR_ERR_CRYPTO},
      {"context that is not a record", metadata(), "{}", nullptr, SCR_ERR_CRYPTO},
      {"edit handle never issued", metadata(), "", &unknownEdit, SCR_ERR_SESSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(begin(c.metadata, ev::randomBytes(8), c.edit, c.context).code, c.code);
  }
}

TEST_F(Writer, BeginRefusesAPlaintextOverTheLimitBeforeReadingIt) {
  const std::string c = context();
  const std::string meta = ev::canonicalJson(metadata());
  unsigned char* out = nullptr;
  unsigned long long outLen = 0;
  const unsigned char byte = 0;
  EXPECT_EQ(m_lib.begin(bytesOf(c), c.size(), bytesOf(meta), meta.size(), nullptr, &byte,
                        SCR_PLAINTEXT_MAX + 1, &out, &outLen),
            SCR_ERR_INPUT);
  EXPECT_EQ(out, nullptr);
}

class Opening : public Writer {
 protected:
  void SetUp() override {
    Writer::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // The pinned phone agreement key is one whose P-256 half the test's exchange holds; the
    // library makes the hybrid blob from that point and a fresh ML-KEM seed.
    m_seed.resize(64);
    Bytes blob(SCR_HYBRID_PUBLIC_LEN);
    unsigned long long blobLen = 0;
    ASSERT_EQ(
        m_lib.kemKeygen(m_phone.point().data(), m_seed.data(), blob.data(), blob.size(), &blobLen),
        SCR_OK);
    m_account.pin["phone_agree_spki"] = ev::b64(blob);
  }

  std::pair<Bytes, Json> write(const Bytes& plaintext) const {
    const Begun b = begin(metadata(), plaintext);
    EXPECT_EQ(b.code, SCR_OK);
    const Finished f = finish(b.plan.at("candidate_handle"), pcSignature(b.plan));
    EXPECT_EQ(f.code, SCR_OK);
    return {f.container, f.target};
  }

  Json protocol(const Json& context, const Json& request) const {
    const std::string c = ev::canonicalJson(context);
    const std::string r = ev::canonicalJson(request);
    return answer([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.protocol(bytesOf(c), c.size(), bytesOf(r), r.size(), out, outLen);
    });
  }

  Json json(const Json& request) const {
    const std::string r = ev::canonicalJson(request);
    return answer([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.json(bytesOf(r), r.size(), out, outLen);
    });
  }

  // The requester's steps up to the signed action: session, action naming the container and
  // the session key, the request handle on the PC.
  ev::Action requestFile(const Json& target, std::string& session, std::string& pcRequest) const {
    const Json created =
        json({{"op", "session_new"}, {"account", m_account.accountRef}, {"ttl_ms", 20000}});
    session = created.value("handle", "");
    const Json epk = created.value("epk", "");
    const auto setEpk = [epk](Json& j) { j["session_epk"] = epk; };
    const ev::Action action =
        ev::buildAction(m_account, "FILE_ACCESS",
                        ev::Tweaks("target", [target](Json& j) { j = target; })
                            .on("action", setEpk)
                            .on("action_expected", setEpk));
    EXPECT_EQ(
        json({{"op", "session_bind"}, {"handle", session}, {"request_hash", action.requestHash}})
            .count("refused"),
        0U);
    pcRequest = protocol(action.context, action.request).value("request_handle", "");
    return action;
  }

  // The approving side: verify the container for the action, plan the approval, release.
  Json approve(const ev::Action& action, const ev::Approval& approval, const Bytes& container,
               const Json& target, scr_ecdh_callback callback, const Bytes* seed) const {
    const std::string actionContext = ev::canonicalJson(action.context);
    const std::string targetText = ev::canonicalJson(target);
    const Json verified = answer([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.verify(bytesOf(actionContext), actionContext.size(), container.data(),
                          container.size(), bytesOf(targetText), targetText.size(), out, outLen);
    });
    if (verified.contains("refused")) return verified;
    const std::string phoneRequest =
        protocol(action.context, action.request).value("request_handle", "");
    const Json plan = protocol(approval.context, {{"op", "prepare_approval"},
                                                  {"request_handle", phoneRequest},
                                                  {"core", approval.core},
                                                  {"integrity", approval.integrity}});
    const std::string planHandle = plan.value("plan_handle", std::string(32, '0'));
    const std::string recipient = verified.at("recipient_handle");
    const std::string ctx = ev::canonicalJson(approval.context);
    return answer([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.release(bytesOf(ctx), ctx.size(), bytesOf(planHandle), bytesOf(recipient),
                           callback, m_phone.context(), seed ? seed->data() : nullptr, out, outLen);
    });
  }

  // The open input the PC sends once the phone signed the approval bytes of `released`.
  Json openInput(const std::string& pcRequest, const std::string& session,
                 const ev::Approval& approval, const Json& released) const {
    const Bytes signing = ev::unb64(released.at("signing_bytes").get<std::string>());
    const Json receipt = {{"payload_bytes", released.at("approval_payload")},
                          {"signature", ev::b64(m_account.phone->sign().sign(signing))}};
    return {{"request_handle", pcRequest},
            {"session_handle", session},
            {"approval", receipt},
            {"release", released.at("release")},
            {"integrity", approval.integrity}};
  }

  Json prepare(const Json& context, const Json& input) const {
    const std::string c = ev::canonicalJson(context);
    const std::string r = ev::canonicalJson(input);
    return answer([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.openPrepare(bytesOf(c), c.size(), bytesOf(r), r.size(), out, outLen);
    });
  }

  struct Opened {
    int code = -1;
    Bytes plaintext;
    Json file;
  };
  Opened openFile(const Json& context, const std::string& ticket, const Bytes& container) const {
    const std::string c = ev::canonicalJson(context);
    unsigned char* plain = nullptr;
    unsigned long long plainLen = 0;
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    Opened o;
    o.code = m_lib.open(bytesOf(c), c.size(), bytesOf(ticket), container.data(), container.size(),
                        &plain, &plainLen, &out, &outLen);
    if (o.code == SCR_OK) {
      EXPECT_NE(plain, nullptr);  // an empty plaintext is still a one-byte allocation
      o.plaintext.assign(plain, plain + plainLen);
      o.file = Json::parse(std::string(reinterpret_cast<const char*>(out), outLen));
    } else {
      EXPECT_EQ(plain, nullptr);
      EXPECT_EQ(plainLen, 0U);
      EXPECT_EQ(out, nullptr);
    }
    m_lib.bytesFree(plain, plainLen);
    m_lib.free(out, outLen);
    return o;
  }

  // Everything up to the open ticket, for one container of `size` bytes.
  struct Ready {
    Bytes plaintext;
    Bytes container;
    Json target;
    ev::Action action;
    ev::Approval approval;
    std::string session;
    std::string pcRequest;
    Json released;
    Json input;
  };
  Ready ready(std::size_t size = 300) const {
    Ready r;
    r.plaintext = ev::randomBytes(size);
    std::tie(r.container, r.target) = write(r.plaintext);
    r.action = requestFile(r.target, r.session, r.pcRequest);
    r.approval = ev::buildApproval(m_account, r.action, true);
    r.released =
        approve(r.action, r.approval, r.container, r.target, &PhoneExchange::derive, &m_seed);
    EXPECT_FALSE(r.released.contains("refused")) << r.released;
    if (!r.released.contains("refused")) {
      r.input = openInput(r.pcRequest, r.session, r.approval, r.released);
    }
    return r;
  }

  static int refusal(const Json& answer) { return answer.value("refused", SCR_OK); }

  PhoneExchange m_phone;
  Bytes m_seed;
};

TEST_F(Opening, RefusedOpeningsGiveTheirCodeAndNoPlaintext) {
  struct Case {
    const char* name;
    std::function<int(Ready&)> run;  // the code of the step that must refuse
    int code;
  };
  const auto flipped = [](Bytes c, std::size_t fromEnd) {
    c[c.size() - fromEnd] ^= 0x01;
    return c;
  };
  const Case cases[] = {
      {"a container one manifest byte off the approved one",
       [&](Ready& r) {
         const Json plan = prepare(r.approval.context, r.input);
         // The last bytes are the signature text inside the manifest receipt.
         const int first =
             openFile(r.approval.context, plan.at("open_ticket"), flipped(r.container, 5)).code;
         // The session and ticket are spent: the right container comes too late.
         const int retry = openFile(r.approval.context, plan.at("open_ticket"), r.container).code;
         return first == SCR_ERR_CRYPTO && retry == SCR_ERR_SESSION ? first : -1;
       },
       SCR_ERR_CRYPTO},
      {"a session other than the one the request names",
       [&](Ready& r) {
         const Json other =
             json({{"op", "session_new"}, {"account", m_account.accountRef}, {"ttl_ms", 20000}});
         r.input["session_handle"] = other.at("handle");
         const int rc = refusal(prepare(r.approval.context, r.input));
         // The request handle is consumed: the right session can no longer use it.
         r.input["session_handle"] = r.session;
         return refusal(prepare(r.approval.context, r.input)) == SCR_ERR_SESSION ? rc : -1;
       },
       SCR_ERR_SESSION},
      {"an approval signed in the high-S form",
       [&](Ready& r) {
         const Bytes signing = ev::unb64(r.released.at("signing_bytes").get<std::string>());
         r.input["approval"]["signature"] = ev::b64(m_account.phone->sign().signHighS(signing));
         return refusal(prepare(r.approval.context, r.input));
       },
       SCR_ERR_CRYPTO},
      {"a ticket presented twice",
       [&](Ready& r) {
         const Json plan = prepare(r.approval.context, r.input);
         const Opened first = openFile(r.approval.context, plan.at("open_ticket"), r.container);
         EXPECT_EQ(first.plaintext, r.plaintext);
         return openFile(r.approval.context, plan.at("open_ticket"), r.container).code;
       },
       SCR_ERR_SESSION},
      {"an open without a plaintext pointer",
       [&](Ready& r) {
         const Json plan = prepare(r.approval.context, r.input);
         const std::string c = ev::canonicalJson(r.approval.context);
         const std::string ticket = plan.at("open_ticket");
         unsigned long long plainLen = 0;
         unsigned char* out = nullptr;
         unsigned long long outLen = 0;
         const int first = m_lib.open(bytesOf(c), c.size(), bytesOf(ticket), r.container.data(),
                                      r.container.size(), nullptr, &plainLen, &out, &outLen);
         // The refused call spent the ticket.
         const int retry = openFile(r.approval.context, ticket, r.container).code;
         return first == SCR_ERR_INPUT && retry == SCR_ERR_SESSION ? first : -1;
       },
       SCR_ERR_INPUT},
      {"a ticket cancelled before the open",
       [&](Ready& r) {
         const Json plan = prepare(r.approval.context, r.input);
         const Json cancel = {{"op", "cancel"}, {"handle", plan.at("open_ticket")}};
         EXPECT_EQ(refusal(protocol(m_account.context(), cancel)), SCR_OK);
         return openFile(r.approval.context, plan.at("open_ticket"), r.container).code;
       },
       SCR_ERR_SESSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready r = ready();
    ASSERT_FALSE(r.input.is_null());
    EXPECT_EQ(c.run(r), c.code);
  }
}

TEST_F(Opening, ReleaseRefusesAnExchangeOrSeedThatIsNotThePinnedPhoneKey) {
  struct Case {
    const char* name;
    scr_ecdh_callback callback;
    bool otherSeed;
    bool noSeed;
    int code;
  };
  const Case cases[] = {
      {"callback that fails", &PhoneExchange::refuse, false, false, SCR_ERR_CRYPTO},
      {"seed of another key", &PhoneExchange::derive, true, false, SCR_ERR_CRYPTO},
      {"no seed", &PhoneExchange::derive, false, true, SCR_ERR_CRYPTO},
      {"no callback", nullptr, false, false, SCR_ERR_CRYPTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [container, target] = write(ev::randomBytes(100));
    std::string session;
    std::string pcRequest;
    const ev::Action action = requestFile(target, session, pcRequest);
    const ev::Approval approval = ev::buildApproval(m_account, action, true);
    const Bytes other = ev::randomBytes(64);
    const int before = m_phone.calls();
    const Json released = approve(action, approval, container, target, c.callback,
                                  c.noSeed ? nullptr : (c.otherSeed ? &other : &m_seed));
    EXPECT_EQ(refusal(released), c.code);
    if (c.otherSeed) {
      EXPECT_EQ(m_phone.calls(), before) << "the exchange ran for a wrong seed";
    }
  }
}

TEST_F(Opening, ApprovedFileOpensByteForByteAndItsEditHandleWritesRevisionTwo) {
  // 600001 bytes span three chunks of the bulk passes, the last one partial.
  for (const std::size_t size : {std::size_t{0}, std::size_t{100000}, std::size_t{600001}}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = ev::randomBytes(size);
    const auto [container, target] = write(plaintext);
    std::string session;
    std::string pcRequest;
    const ev::Action action = requestFile(target, session, pcRequest);
    ASSERT_EQ(pcRequest.size(), 32U);
    const ev::Approval approval = ev::buildApproval(m_account, action, true);
    const Json released =
        approve(action, approval, container, target, &PhoneExchange::derive, &m_seed);
    ASSERT_FALSE(released.contains("refused")) << released;
    EXPECT_EQ(released.at("request_hash"), action.requestHash);
    // The approval payload is exactly what the signing bytes frame.
    EXPECT_EQ(
        ev::unb64(released.at("signing_bytes").get<std::string>()),
        ev::frameText("approval", ev::unb64(released.at("approval_payload").get<std::string>())));

    const Json plan = prepare(approval.context, openInput(pcRequest, session, approval, released));
    ASSERT_FALSE(plan.contains("refused")) << plan;
    EXPECT_EQ(plan.at("target"), target);
    const Opened opened = openFile(approval.context, plan.at("open_ticket"), container);
    ASSERT_EQ(opened.code, SCR_OK);
    EXPECT_EQ(opened.plaintext, plaintext);
    EXPECT_EQ(opened.file.at("target"), target);
    EXPECT_EQ(opened.file.at("header").at("revision"), 1);

    const std::string edit = opened.file.at("edit_handle");
    const Begun next = begin(metadata(), ev::randomBytes(3), &edit);
    ASSERT_EQ(next.code, SCR_OK);
    EXPECT_EQ(next.plan.at("header").at("revision"), 2);
    EXPECT_EQ(next.plan.at("source_target"), target);
    EXPECT_EQ(finish(next.plan.at("candidate_handle"), pcSignature(next.plan)).code, SCR_OK);
    // The edit handle was spent by that begin.
    EXPECT_EQ(begin(metadata(), ev::randomBytes(3), &edit).code, SCR_ERR_SESSION);
  }
}

}  // namespace
