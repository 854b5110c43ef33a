/*
 * Two GoogleTest fixtures drive the library's exported C functions and turn their outputs into
 * Json and byte vectors. Writer covers sealing: begin yields a plan, the PC key signs its bytes,
 * and finish trades candidate handle and signature for a container and its target. Opening carries
 * these on through requestFile, approve, openInput, prepare and openFile; readyFor runs the chain
 * up to the open input and openReady does the rest. Handles returned by one step are the input of
 * a later one, which fixes the order. The steps share m_account, and Opening's SetUp pins in it
 * the agreement key that m_phone and m_seed hold.
 */
#pragma once
// The writer and opening fixtures over a built copy of the library, loaded as the native host
// loads it: the evidence kit pairs the account, signs the manifest with the PC's key, forges the
// FILE_ACCESS action, the integrity receipt and the approval core and signs the phone's
// approval; the library seals, verifies, releases and opens.

#include <gtest/gtest.h>
#include <qela/evidence/forge.h>
#include <qela/v3_builder/v3_builder.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qela_scr.h"
#include "v3_exports.h"

namespace qela::scr::test {

namespace ev = qela::evidence;
namespace v3builder = qela::v3builder;
using ev::Json;

// The plan is parsed only when code is SCR_OK and stays null otherwise, so check code before
// reading members of it.
struct Begun {
  int code = -1;
  Json plan;
};

// Container and target are filled together on SCR_OK; after a refusal both stay empty and only
// code tells why.
struct Finished {
  int code = -1;
  Bytes container;
  Json target;
};

class Writer : public ::testing::Test {
 protected:
  explicit Writer(const char* library = kShippedLibrary) : m_lib(library) {}

  void SetUp() override {
    // The constructor has already tried to load the library, but an ASSERT cannot be used there,
    // so a failed load is reported here, before an export is called.
    ASSERT_TRUE(m_lib.loaded());
    const ev::TransitionSpec spec{.purpose = "ENROLL"};
    ev::adopt(m_account, spec, ev::buildTransition(m_account, spec));
  }

  // Serialised afresh from m_account on each call rather than kept, so the text follows the
  // account as it stands at that moment.
  std::string context() const { return ev::canonicalJson(m_account.context()); }

  // `edit` is the handle an earlier open returned, or null to write a first revision. An empty
  // `ctx` means the account's own context; a test passes text only to send a changed or malformed
  // one.
  Begun begin(const Json& metadata, const Bytes& plaintext, const std::string* edit = nullptr,
              const std::string& ctx = {}) const {
    const std::string c = ctx.empty() ? context() : ctx;
    const std::string meta = ev::canonicalJson(metadata);
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    Begun b;
    // An empty plaintext goes as a null pointer with size 0, because data() of an empty vector has
    // no fixed value.
    b.code = m_lib.begin(bytesOf(c), c.size(), bytesOf(meta), meta.size(),
                         edit != nullptr ? bytesOf(*edit) : nullptr,
                         plaintext.empty() ? nullptr : plaintext.data(), plaintext.size(), &out,
                         &outLen);
    if (b.code == SCR_OK) {
      b.plan = Json::parse(std::string(reinterpret_cast<const char*>(out), outLen));
    } else {
      // A refusal must hand out nothing: the outputs have to be null and zero when the call
      // returns.
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(outLen, 0U);
    }
    // Runs on both outcomes. After a success the parse has already copied the text; after a
    // refusal the call gets null and 0.
    m_lib.free(out, outLen);
    return b;
  }

  // The candidate handle and the signature go to the export as bare pointers without lengths, so
  // both must hold as many bytes as it reads.
  Finished finish(const std::string& candidate, const Bytes& signature,
                  const std::string& ctx = {}) const {
    const std::string c = ctx.empty() ? context() : ctx;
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
      // One check covers both lengths: 0 + 0 passes, while 0 + 5 shows that one output was left
      // with a size.
      EXPECT_EQ(outLen + targetLen, 0U);
    }
    // The container goes back through bytesFree and the JSON text through free, the same split
    // openFile keeps for plaintext and file record; keep each buffer with its own call.
    m_lib.bytesFree(out, outLen);
    m_lib.free(target, targetLen);
    return f;
  }

  // One JSON answer of an export that takes (out, outLen) last; {"refused": code} otherwise.
  template <typename Call>
  Json answer(Call call) const {
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    // The callable binds its own inputs and leaves only the two outputs open, so exports with
    // different arguments share the parsing, the refusal checks and the free below.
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
    // Signs with sign(), not signHighS(): finish accepts the low-S form and refuses the other with
    // SCR_ERR_CRYPTO.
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

class Opening : public Writer {
 protected:
  explicit Opening(const char* library = kShippedLibrary) : Writer(library) {}

  void SetUp() override {
    Writer::SetUp();
    // A failed ASSERT in Writer::SetUp returns from that function alone, so without this check the
    // setup would go on with a library that did not load.
    ASSERT_FALSE(HasFatalFailure());
    // The pinned phone agreement key is one whose P-256 half the test's exchange holds; the
    // library makes the hybrid blob from that point and a fresh ML-KEM seed.
    m_seed.resize(64);
    // The export writes into memory the caller owns, so the seed and the blob need their full size
    // before the call.
    Bytes blob(SCR_HYBRID_PUBLIC_LEN);
    unsigned long long blobLen = 0;
    ASSERT_EQ(
        m_lib.kemKeygen(m_phone.point().data(), m_seed.data(), blob.data(), blob.size(), &blobLen),
        SCR_OK);
    // Set after Writer::SetUp has adopted the enrolment, so that step cannot replace the entry.
    // Contexts, approvals and built() must come later to work with this key.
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
    // Both texts are named locals because the export reads them through raw pointers while answer
    // runs the lambda; temporaries would be gone by then.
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
    // Missing members become empty strings, so a refused session_new does not throw here.
    session = created.value("handle", "");
    const Json epk = created.value("epk", "");
    // Applied to both the action and the expected action, so that the two name the same session
    // key.
    const auto setEpk = [epk](Json& j) { j["session_epk"] = epk; };
    const ev::Action action =
        ev::buildAction(m_account, "FILE_ACCESS",
                        ev::Tweaks("target", [target](Json& j) { j = target; })
                            .on("action", setEpk)
                            .on("action_expected", setEpk));
    // Binding has to follow buildAction, since the request hash exists only once the action,
    // session key included, is built.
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
    // Verification and the request use the action's context, while the plan and the release below
    // use the approval's.
    const std::string actionContext = ev::canonicalJson(action.context);
    const std::string targetText = ev::canonicalJson(target);
    const Json verified = answer([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.verify(bytesOf(actionContext), actionContext.size(), container.data(),
                          container.size(), bytesOf(targetText), targetText.size(), out, outLen);
    });
    // Without a verified container there is no recipient_handle to release to, so the refusal
    // itself is the answer.
    if (verified.contains("refused")) return verified;
    // The approving side presents the request itself and gets its own answer; the PC's handle from
    // requestFile is left for openInput.
    const std::string phoneRequest =
        protocol(action.context, action.request).value("request_handle", "");
    const Json plan = protocol(approval.context, {{"op", "prepare_approval"},
                                                  {"request_handle", phoneRequest},
                                                  {"core", approval.core},
                                                  {"integrity", approval.integrity}});
    // A refused plan has no plan_handle. Release takes the handle without a length, so the
    // fallback still has the 32 characters of a real one, and the caller sees what release
    // answers.
    const std::string planHandle = plan.value("plan_handle", std::string(32, '0'));
    const std::string recipient = verified.at("recipient_handle");
    const std::string ctx = ev::canonicalJson(approval.context);
    // m_phone.context() is handed over with the callback, which is a plain function pointer and
    // can reach the exchange only that way. A null `seed` goes through as null, for the test of a
    // release without one.
    return answer([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.release(bytesOf(ctx), ctx.size(), bytesOf(planHandle), bytesOf(recipient),
                           callback, m_phone.context(), seed ? seed->data() : nullptr, out, outLen);
    });
  }

  // The open input the PC sends once the phone signed the approval bytes of `released`.
  Json openInput(const std::string& pcRequest, const std::string& session,
                 const ev::Approval& approval, const Json& released) const {
    // The phone signs signing_bytes, but the receipt carries approval_payload: the former is the
    // latter framed with the "approval" label, so swapping them would break the signature.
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
      // Copies before bytesFree releases the buffer. For an empty file plainLen is 0 and the
      // vector stays empty although the pointer is not null.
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
    // Stays null when the release was refused, so tests assert on it before they go on to prepare.
    Json input;
  };
  Ready ready(std::size_t size = 300) const {
    const Bytes plaintext = ev::randomBytes(size);
    auto [container, target] = write(plaintext);
    return readyFor(plaintext, std::move(container), std::move(target));
  }
  // Takes any container with its target, from write() or from built(), so both kinds go through
  // the same request and approval. Call it again for each scenario, because a failed preparation
  // or an open spends the handles inside.
  Ready readyFor(Bytes plaintext, Bytes container, Json target) const {
    Ready r;
    r.plaintext = std::move(plaintext);
    r.container = std::move(container);
    r.target = std::move(target);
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

  // Gives one code for both kinds of answer: {"refused": SCR_ERR_CRYPTO} yields SCR_ERR_CRYPTO,
  // and an object without that key, such as one with an open_ticket, yields SCR_OK.
  static int refusal(const Json& answer) { return answer.value("refused", SCR_OK); }

  // The preparation and the opening of what `r` made ready; code -1 when the preparation fails.
  Opened openReady(const Ready& r) const {
    const Json plan = prepare(r.approval.context, r.input);
    EXPECT_EQ(refusal(plan), SCR_OK) << plan;
    if (refusal(plan) != SCR_OK) return {};
    return openFile(r.approval.context, plan.at("open_ticket"), r.container);
  }

  // The open request as the caller sends it, byte for byte.
  Json prepareText(const Json& context, const std::string& request) const {
    const std::string c = ev::canonicalJson(context);
    return answer([&](unsigned char** out, unsigned long long* outLen) {
      // The text goes in unparsed. A Json object keeps one value per key, so a repeated key could
      // never reach the library through prepare.
      return m_lib.openPrepare(bytesOf(c), c.size(), bytesOf(request), request.size(), out, outLen);
    });
  }

  // The file key sealed to a hybrid public key through the library's own sealing export.
  v3builder::SealedKey seal(const Bytes& blob, const Bytes& info, const Bytes& aad,
                            const Bytes& fileKey) const {
    // The export fills buffers of the caller and is told their capacity, so both are sized first;
    // a 32-byte file key gets a 48-byte ciphertext buffer.
    v3builder::SealedKey sealed{Bytes(SCR_ENCAPSULATION_LEN), Bytes(fileKey.size() + 16)};
    unsigned long long encLen = 0;
    unsigned long long ctLen = 0;
    EXPECT_EQ(m_lib.encrypt(blob.data(), blob.size(), info.data(), info.size(), aad.data(),
                            aad.size(), fileKey.data(), fileKey.size(), sealed.enc.data(),
                            sealed.enc.size(), &encLen, sealed.ct.data(), sealed.ct.size(), &ctLen),
              SCR_OK);
    return sealed;
  }

  // A container of testing/v3_builder, not of the core's writer, whose owner entry is sealed to
  // the pinned agreement key (the one the test's exchange and seed hold) and every other entry
  // to its own key.
  v3builder::Container built(v3builder::ContainerSpec spec) const {
    const Bytes pinned = ev::unb64(m_account.pin.at("phone_agree_spki").get<std::string>());
    // The sealer and the manifest tweak are stored as copies inside spec, so they share the file
    // key through one heap object: the sealer writes it and the tweak reads it. The builder must
    // therefore seal before it applies the tweak.
    auto fileKey = std::make_shared<Bytes>();
    spec.sealer = [this, fileKey](const Bytes& blob, const Bytes& info, const Bytes& aad,
                                  const Bytes& key) {
      *fileKey = key;
      return seal(blob, info, aad, key);
    };
    const std::string owner = m_account.accountRef;
    spec.tweaks.on("manifest", [this, fileKey, pinned, owner](Json& manifest) {
      Json& recipients = manifest.at("recipients");
      for (Json& r : recipients) {
        if (r.at("recipient_account_ref") != owner) continue;
        // The new key hash goes in before envelopeContext reads the entry, so info and aad are
        // derived from the entry as it will stand in the manifest.
        r["recipient_key_hash"] = ev::sha256Hex(pinned);
        const Json envelope = v3builder::envelopeContext(manifest, r);
        const auto sealed = seal(pinned, ev::frame("file-envelope-info", envelope),
                                 ev::frame("file-envelope-aad", envelope), *fileKey);
        r["enc"] = ev::b64(sealed.enc);
        r["ct"] = ev::b64(sealed.ct);
      }
      // A replaced key hash can change the owner's place, so the entries are put back in order by
      // account ref, then key hash: ("a", "ff") comes before ("b", "00"), and ("a", "00") before
      // both. It runs after the loop, whose references point into this array.
      std::sort(recipients.begin(), recipients.end(), [](const Json& a, const Json& b) {
        return std::tie(a.at("recipient_account_ref").get_ref<const std::string&>(),
                        a.at("recipient_key_hash").get_ref<const std::string&>()) <
               std::tie(b.at("recipient_account_ref").get_ref<const std::string&>(),
                        b.at("recipient_key_hash").get_ref<const std::string&>());
      });
    });
    return v3builder::buildContainer(m_account, spec);
  }

  // Holds the P-256 half of the pinned key. Its point goes into the blob in SetUp, and its context
  // goes to the release callback.
  PhoneExchange m_phone;
  // The ML-KEM half of the same key, filled once in SetUp; a release with another seed must fail
  // before the exchange is called.
  Bytes m_seed;
};

}  // namespace qela::scr::test
