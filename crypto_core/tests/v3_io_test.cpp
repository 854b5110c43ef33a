// Writing and opening containers through the built library's exports only, as the native host
// does: the evidence kit pairs the account, signs the manifest with the PC's key, forges the
// FILE_ACCESS action, the integrity receipt and the approval core and signs the phone's
// approval; the library seals, verifies, releases and opens.

#include <gtest/gtest.h>
#include <qela/evidence/forge.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qela_scr.h"
#include "v3_io_fixture.h"

namespace {

namespace ev = qela::evidence;
using ev::Bytes;
using ev::Json;
namespace v3builder = qela::v3builder;
using qela::scr::test::Begun;
using qela::scr::test::bytesOf;
using qela::scr::test::Finished;
using qela::scr::test::Opening;
using qela::scr::test::PhoneExchange;
using qela::scr::test::Writer;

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

// The handle an export stores carries the pin and trust it was taken under; each later export
// must still compare them with its own context, not with what an earlier call saw.
TEST_F(Opening, HandlesOfAnOpeningRefuseAContextThatChangedSinceTheirExport) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;  // of the context the next export is given
  };
  const Case cases[] = {
      {"the pin's audit sequence moved on", [](Json& c) { c["pin"]["audit_seq"] = 99; }},
      {"another attestation profile is trusted",
       [](Json& c) {
         c["trust"]["attestation_profiles"]["WINDOWS"]["SIGN"] = std::string(64, 'a');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The ticket of the preparation, presented with a changed context, is refused and spent.
      Ready r = ready();
      ASSERT_FALSE(r.input.is_null());
      const Json plan = prepare(r.approval.context, r.input);
      ASSERT_EQ(refusal(plan), SCR_OK) << plan;
      Json changed = r.approval.context;
      c.change(changed);
      EXPECT_EQ(openFile(changed, plan.at("open_ticket"), r.container).code, SCR_ERR_SESSION);
      EXPECT_EQ(openFile(r.approval.context, plan.at("open_ticket"), r.container).code,
                SCR_ERR_SESSION);
    }
    {
      // The edit handle of the open, used by a writer with a changed context, is refused.
      Ready r = ready();
      ASSERT_FALSE(r.input.is_null());
      const Opened opened = openReady(r);
      ASSERT_EQ(opened.code, SCR_OK);
      const std::string edit = opened.file.at("edit_handle");
      Json changed = m_account.context();
      c.change(changed);
      EXPECT_EQ(begin(metadata(), ev::randomBytes(3), &edit, ev::canonicalJson(changed)).code,
                SCR_ERR_SESSION);
    }
    {
      // The candidate of a begin that used an edit handle, finished with a changed context.
      Ready r = ready();
      ASSERT_FALSE(r.input.is_null());
      const Opened opened = openReady(r);
      ASSERT_EQ(opened.code, SCR_OK);
      const std::string edit = opened.file.at("edit_handle");
      const Begun next = begin(metadata(), ev::randomBytes(3), &edit);
      ASSERT_EQ(next.code, SCR_OK);
      Json changed = m_account.context();
      c.change(changed);
      EXPECT_EQ(finish(next.plan.at("candidate_handle"), pcSignature(next.plan),
                       ev::canonicalJson(changed))
                    .code,
                SCR_ERR_SESSION);
    }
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

TEST_F(Opening, FailedPreparationSpendsItsRequestAndSessionWhateverTheStrictReaderRefused) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& canonical)> text;
    bool spent;  // the request handle and the session it names are no longer usable
  };
  // Each edit keeps the text plain JSON that the strict reader refuses as a whole.
  const auto member = [](const std::string& inserted) {
    return [inserted](const std::string& canonical) {
      return "{" + inserted + "," + canonical.substr(1);
    };
  };
  const Case cases[] = {
      {"a fraction", member(R"("amount":1.5)"), true},
      {"a negative number", member(R"("amount":-1)"), true},
      {"a number of 2^53", member(R"("amount":9007199254740992)"), true},
      {"a repeated key", member(R"("integrity":null)"), true},
      {"a repeated handle key", member(R"("request_handle":"0123456789abcdef0123456789abcdef")"),
       true},
      {"a fraction and an exponent nested in another member",
       member(R"("amount":{"a":[1.5,{"b":-2E+3}],"c":["x",true,null]})"), true},
      {"handles written with escapes beside a fraction",
       [](const std::string& canonical) {
         std::string text = "{\"amount\":0.25," + canonical.substr(1);
         for (const std::string key : {"\"request_handle\":\"", "\"session_handle\":\""}) {
           const std::size_t at = text.find(key) + key.size();
           text.replace(at, 1, "\\u00" + ev::hex(Bytes{static_cast<std::uint8_t>(text[at])}));
         }
         return text;
       },
       true},
      // Not JSON at all: nothing in it names a handle, so nothing is cancelled.
      {"a text cut short", [](const std::string& c) { return c.substr(0, c.size() - 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready r = ready();
    ASSERT_FALSE(r.input.is_null());
    EXPECT_NE(refusal(prepareText(r.approval.context, c.text(ev::canonicalJson(r.input)))), SCR_OK);
    const Json bind = json(
        {{"op", "session_bind"}, {"handle", r.session}, {"request_hash", r.action.requestHash}});
    const Json retry = prepare(r.approval.context, r.input);
    if (c.spent) {
      EXPECT_EQ(refusal(bind), SCR_ERR_SESSION) << "the session survived";
      EXPECT_EQ(refusal(retry), SCR_ERR_SESSION) << "the preparation could be retried";
    } else {
      EXPECT_EQ(refusal(bind), SCR_OK);
      EXPECT_EQ(refusal(retry), SCR_OK);
    }
  }
}

// From 4 MiB of plaintext on, the library runs its passes on threads of its own, an opening's
// from 1 MiB; below, on the caller's. Either side of those sizes, where an opening's chunks
// grow (2 MiB), and across chunk boundaries above them, what is sealed opens byte for byte,
// inspects as the target the finish gave, and a container written by the builder opens to its
// plaintext.
constexpr std::size_t kParallelMin = std::size_t{4} << 20;
constexpr std::size_t kOpenParallelMin = std::size_t{1} << 20;
constexpr std::size_t kOpenChunksGrow = std::size_t{2} << 20;

TEST_F(Opening, SealsAndOpensByteForByteEitherSideOfTheThreadedSize) {
  for (const std::size_t size :
       {kOpenParallelMin - 1, kOpenParallelMin, kOpenChunksGrow - 1, kOpenChunksGrow,
        kParallelMin - 1, kParallelMin, kParallelMin + 3 * 262144 + 1}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = ev::randomBytes(size);
    const auto [container, target] = write(plaintext);
    const Json inspected = inspect(container);
    ASSERT_FALSE(inspected.contains("refused")) << inspected;
    EXPECT_EQ(inspected.at("target"), target);
    EXPECT_EQ(inspected.at("header").at("plain_sha256"), ev::sha256Hex(plaintext));
    const Ready r = readyFor(plaintext, container, target);
    ASSERT_FALSE(r.input.is_null());
    const Opened opened = openReady(r);
    ASSERT_EQ(opened.code, SCR_OK);
    EXPECT_TRUE(opened.plaintext == plaintext);

    v3builder::ContainerSpec spec;
    spec.plaintext = plaintext;
    const v3builder::Container c = built(spec);
    const Ready b = readyFor(plaintext, c.bytes, c.target);
    ASSERT_FALSE(b.input.is_null());
    const Opened fromBuilder = openReady(b);
    ASSERT_EQ(fromBuilder.code, SCR_OK);
    EXPECT_TRUE(fromBuilder.plaintext == plaintext);
  }
}

// Containers whose hashes and signature are in order and were approved as they are, but whose
// last chunk fails at the end of the threaded pass: the tag does not authenticate, or the
// plaintext is not the one the header names. Nothing is handed out, and the ticket is spent;
// on a short threaded opening (whose caller may run a late helper's stages) as on a long one.
TEST_F(Opening, FailureAtTheEndOfAThreadedOpeningReturnsNothing) {
  for (const std::size_t size : {kOpenParallelMin + 65536 + 7, kParallelMin + 262144 + 7}) {
    SCOPED_TRACE(size);
    struct Case {
      const char* name;
      std::function<void(v3builder::ContainerSpec&)> change;
    };
    const Case cases[] = {
        {"tag",
         [](v3builder::ContainerSpec& s) {
           s.sealedBody = [](Bytes&, Bytes& tag) { tag[15] ^= 0x01; };
         }},
        {"ciphertext of the last chunk",
         [](v3builder::ContainerSpec& s) {
           s.sealedBody = [](Bytes& ciphertext, Bytes&) { ciphertext.back() ^= 0x01; };
         }},
        {"plaintext digest",
         [](v3builder::ContainerSpec& s) {
           s.tweaks.on("header", [](Json& h) { h["plain_sha256"] = ev::randomHashText(); });
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      v3builder::ContainerSpec spec;
      spec.plaintext = ev::randomBytes(size);
      c.change(spec);
      const v3builder::Container made = built(spec);
      const Ready r = readyFor(spec.plaintext, made.bytes, made.target);
      ASSERT_FALSE(r.input.is_null());
      const Json plan = prepare(r.approval.context, r.input);
      ASSERT_EQ(refusal(plan), SCR_OK) << plan;
      const Opened opened = openFile(r.approval.context, plan.at("open_ticket"), r.container);
      EXPECT_EQ(opened.code, SCR_ERR_CRYPTO);
      EXPECT_TRUE(opened.plaintext.empty());
      EXPECT_EQ(openFile(r.approval.context, plan.at("open_ticket"), r.container).code,
                SCR_ERR_SESSION);
    }
  }
}

TEST_F(Opening, ContainerOfTwoRecipientsOpensWithoutAnEditHandle) {
  v3builder::ContainerSpec spec;
  spec.plaintext = ev::randomBytes(5000);
  spec.extraRecipients.push_back({ev::randomHashText(), std::make_shared<ev::HybridKey>()});
  const v3builder::Container c = built(spec);
  Ready r = readyFor(spec.plaintext, c.bytes, c.target);
  ASSERT_FALSE(r.input.is_null());
  const Opened opened = openReady(r);
  ASSERT_EQ(opened.code, SCR_OK);
  EXPECT_EQ(opened.plaintext, spec.plaintext);
  EXPECT_EQ(opened.file.at("target"), c.target);
  // Another recipient could write a revision this PC never sees; no edit is offered.
  EXPECT_EQ(opened.file.at("edit_handle"), "");
}

TEST_F(Opening, EditHandleWritesOnlyTheNextRevisionOfTheSameFile) {
  struct Case {
    const char* name;
    std::uint64_t revision;  // of the opened container
    Json metadata;           // of the begin that uses its edit handle
    int code;
  };
  const Case cases[] = {
      {"the same file and name", 7, metadata(), SCR_OK},
      {"another name", 7, metadata("other.pdf"), SCR_ERR_CRYPTO},
      {"another file id", 7, {{"file_id", "file-2"}, {"name", "report.pdf"}}, SCR_ERR_CRYPTO},
      {"no revision after 2^31-1", 2147483647, metadata(), SCR_ERR_CRYPTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v3builder::ContainerSpec spec;
    spec.revision = c.revision;
    const v3builder::Container container = built(spec);
    Ready r = readyFor(spec.plaintext, container.bytes, container.target);
    ASSERT_FALSE(r.input.is_null());
    const Opened opened = openReady(r);
    ASSERT_EQ(opened.code, SCR_OK);
    const std::string edit = opened.file.at("edit_handle");
    ASSERT_EQ(edit.size(), 32U);
    const Begun next = begin(c.metadata, ev::randomBytes(3), &edit);
    EXPECT_EQ(next.code, c.code);
    if (next.code == SCR_OK) {
      EXPECT_EQ(next.plan.at("header").at("revision"), c.revision + 1);
      EXPECT_EQ(finish(next.plan.at("candidate_handle"), pcSignature(next.plan)).code, SCR_OK);
    }
    // Refused or not, the begin spent the edit handle.
    EXPECT_EQ(begin(metadata(), ev::randomBytes(3), &edit).code, SCR_ERR_SESSION);
  }
}

}  // namespace
