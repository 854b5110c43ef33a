// What the native file operations rely on of the crypto core, through the host's own ScrCore
// wrappers on the built library: the members of every reply they read, with the forms they
// read them in, and the refusals they count on. The evidence kit is the PC and the phone; the
// approving side, which the host never calls, runs through the fixture's exports.

#include <gtest/gtest.h>
#include <qela/evidence/forge.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qela/host/core/scr_core.h"
#include "qela/host/json/json_value.h"
#include "qela_scr.h"
#include "v3_io_fixture.h"

namespace {

namespace ev = qela::evidence;
namespace host = qela::host;
using ev::Bytes;
using ev::Json;
using qela::scr::test::Opening;
using qela::scr::test::PhoneExchange;

// Holds only for a string of exactly `length` lower-case hex digits. The length counts digits, not
// bytes, so 64 stands for a 32-byte hash and 32 for a 16-byte handle. An upper-case digit fails
// the check.
bool isHex(const Json& value, std::size_t length) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Accepts whatever unb64 decodes without throwing. Anything it throws becomes false, so a
// malformed member shows up as a failed expectation and does not end the test with an exception.
bool isBase64Url(const Json& value) {
  if (!value.is_string()) return false;
  try {
    (void)ev::unb64(value.get<std::string>());
    return true;
  } catch (...) {
    return false;
  }
}

// The member count and the five lookups together pin the set exactly: a sixth member gives false,
// while a missing name in an object of five makes at() throw, which GoogleTest also reports as a
// failure. The revision has to be an unsigned JSON number, not its text.
bool isFileTarget(const Json& t) {
  return t.is_object() && t.size() == 5 && t.at("file_id").is_string() &&
         t.at("revision").is_number_unsigned() && isHex(t.at("body_hash"), 64) &&
         isHex(t.at("access_manifest_hash"), 64) && isHex(t.at("file_sha256"), 64);
}

// The helpers return values, and the ASSERT macros need a void function. They therefore record a
// failure with EXPECT and return an empty Json or Written, which the tests check where later steps
// depend on it.
class HostContract : public Opening {
 protected:
  // A reply as the host takes it: its own strict reader must accept the text whole.
  static Json reply(const host::CoreResult<std::string>& result) {
    EXPECT_TRUE(result.ok());
    if (!result.ok()) return Json();
    // The text is parsed twice on purpose. The host's reader is the thing under test; the second
    // parse only gives the tests a type they can compare and index.
    EXPECT_TRUE(host::parseJson(*result).has_value()) << *result;
    return Json::parse(*result);
  }

  Json coreJson(const Json& request) { return reply(m_core.callJson(ev::canonicalJson(request))); }
  Json verify(const Json& context, const Json& request) {
    return reply(m_core.protocolVerify(ev::canonicalJson(context), ev::canonicalJson(request)));
  }

  struct Written {
    Bytes container;
    Json target;
  };
  // Takes the writer's two steps in their required order: begin returns a plan with the bytes to
  // sign and a candidate handle, the fixture signs as the PC, and finish redeems the handle with
  // that signature. On failure both members stay empty, so callers look at the container or the
  // target before using them.
  Written writeThroughHost(const Bytes& plaintext, const std::string& name = "report.pdf") {
    const auto plan =
        m_core.v3WriterBegin(context(), ev::canonicalJson(metadata(name)), "", plaintext);
    EXPECT_TRUE(plan.ok());
    if (!plan.ok()) return {};
    const Json p = reply(plan);
    const Bytes signature = pcSignature(p);
    // The wrapper takes the signature as a fixed array of 64 bytes, so the fixture's vector has to
    // be copied into one first.
    std::array<std::uint8_t, 64> sig{};
    std::copy(signature.begin(), signature.end(), sig.begin());
    auto written =
        m_core.v3WriterFinish(context(), p.at("candidate_handle").get<std::string>(), sig);
    EXPECT_TRUE(written.ok());
    if (!written.ok()) return {};
    EXPECT_TRUE(host::parseJson(written->target).has_value());
    return {written->container, Json::parse(written->target)};
  }

  // GoogleTest builds a new fixture object for each test, so each test has its own wrapper on the
  // library found in QELA_BIN_DIR.
  host::ScrCore m_core{std::filesystem::path(QELA_BIN_DIR)};
};

// Checks the plan, then the finished container as the inspection describes it. The first plan is
// only read; writeThroughHost begins a second one for the same plaintext and finishes that.
TEST_F(HostContract, WriterAndInspectionGiveTheMembersTheFileOperationsRead) {
  const Bytes plaintext = ev::randomBytes(1000);
  const auto plan =
      m_core.v3WriterBegin(context(), ev::canonicalJson(metadata("report.pdf")), "", plaintext);
  ASSERT_TRUE(plan.ok());
  const Json p = reply(plan);
  EXPECT_TRUE(isHex(p.at("candidate_handle"), 32));
  ASSERT_TRUE(isBase64Url(p.at("signing_bytes")));
  const Bytes signing = ev::unb64(p.at("signing_bytes").get<std::string>());
  // The framed access-manifest message that ScrCore::signAccessManifest checks.
  const std::string tag = "QELA/SCR/1/access-manifest";
  // The frame is the tag, a zero byte, a four-byte length and the value. The tag has 26
  // characters, so more than 31 bytes means that at least one byte of the value follows.
  ASSERT_GT(signing.size(), tag.size() + 5);
  EXPECT_EQ(std::string(signing.begin(), signing.begin() + static_cast<long>(tag.size())), tag);
  EXPECT_EQ(signing[tag.size()], 0);
  EXPECT_LE(signing.size(), 65616U);
  for (const char* member : {"manifest_payload", "header", "source_target"}) {
    EXPECT_TRUE(p.contains(member)) << member;
  }

  const Written w = writeThroughHost(plaintext);
  ASSERT_TRUE(isFileTarget(w.target)) << w.target;
  const Json inspection = reply(m_core.v3Inspect(context(), w.container));
  ASSERT_TRUE(inspection.is_object());
  // Exactly target, header and manifest, the three read below; a member added to the reply fails
  // here.
  EXPECT_EQ(inspection.size(), 3U);
  EXPECT_EQ(inspection.at("target"), w.target);
  // The host compares targets as their serialised texts.
  EXPECT_EQ(host::serializeJson(*host::parseJson(ev::canonicalJson(inspection.at("target")))),
            ev::canonicalJson(w.target));
  EXPECT_EQ(inspection.at("header").at("name"), "report.pdf");
  EXPECT_EQ(inspection.at("header").at("plain_sha256"), ev::sha256Hex(plaintext));
  const Json& manifest = inspection.at("manifest");
  ASSERT_TRUE(isBase64Url(manifest.at("payload_bytes")));
  EXPECT_TRUE(manifest.contains("signature"));
  // The manifest travels as the exact bytes that were encoded, not as nested JSON, so it takes a
  // decode and then a second parse to reach the recipients.
  const Bytes payload = ev::unb64(manifest.at("payload_bytes").get<std::string>());
  const Json recipients = Json::parse(std::string(payload.begin(), payload.end())).at("recipients");
  ASSERT_EQ(recipients.size(), 1U);
  EXPECT_EQ(recipients[0].at("recipient_account_ref"), m_account.accountRef);
  EXPECT_TRUE(isHex(recipients[0].at("recipient_key_hash"), 64));
}

// Changes one member of a good context at a time and expects both the writer and the inspection to
// refuse it.
TEST_F(HostContract, WriterAndInspectionTakeOnlyAContextWithoutExpectationsOrNonces) {
  // A real container, so that the inspections below are refused for their context and not for what
  // they inspect.
  const Written w = writeThroughHost(ev::randomBytes(10));
  ASSERT_FALSE(w.container.empty());
  const Json good = m_account.context();
  const struct {
    const char* what;
    std::function<void(Json&)> change;
  } cases[] = {
      {"pair_expected",
       [](Json& c) {
         c["pair_expected"] = Json::object({{"x", 1}});
       }},
      {"action_expected",
       [](Json& c) {
         c["action_expected"] = Json::object({{"x", 1}});
       }},
      {"approval_nonce", [](Json& c) { c["approval_nonce"] = ev::b64(ev::randomBytes(32)); }},
      {"confirmation_nonce",
       [](Json& c) { c["confirmation_nonce"] = ev::b64(ev::randomBytes(32)); }},
      {"version 2", [](Json& c) { c["version"] = 2; }},
      {"now_ms 0", [](Json& c) { c["now_ms"] = 0; }},
      {"a locked pin", [](Json& c) { c["pin"]["locked"] = true; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so no change carries over into the next one.
    Json changed = good;
    c.change(changed);
    const std::string ctx = ev::canonicalJson(changed);
    auto begun = m_core.v3WriterBegin(ctx, ev::canonicalJson(metadata()), "", ev::randomBytes(4));
    ASSERT_FALSE(begun.ok()) << c.what;
    // The kind `refused` shows that the answer came from the library. The host's own checks report
    // `input`, as the test of the container bounds shows.
    EXPECT_EQ(begun.error().kind, host::CoreFailureKind::refused) << c.what;
    auto inspected = m_core.v3Inspect(ctx, w.container);
    ASSERT_FALSE(inspected.ok()) << c.what;
    EXPECT_EQ(inspected.error().kind, host::CoreFailureKind::refused) << c.what;
  }
}

TEST_F(HostContract, WriterRefusesNamesThatWouldNotMakeAFileName) {
  // The lengths 200 and 201 mark the limit from both sides. Windows reserves con and LPT1 as
  // device names, whatever their case and even with an extension, so con.txt is refused as well.
  // The last name holds a byte that cannot occur in UTF-8.
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"report.pdf", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {".hidden", false},
      {"name.", false},
      {" name", false},
      {"name ", false},
      {"a<b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\x01", false},
      {"con.txt", false},
      {"LPT1", false},
      {"bad\xff", false},
  };
  for (const auto& c : cases) {
    auto begun =
        m_core.v3WriterBegin(context(), ev::canonicalJson(metadata(c.name)), "", Bytes{1, 2});
    // EXPECT rather than ASSERT, so one wrong name does not hide the results of the names after
    // it.
    EXPECT_EQ(begun.ok(), c.accepted) << c.name;
    if (begun.ok()) {
      // Dropped again, as the host does for a step it abandons.
      const Json plan = Json::parse(*begun);
      (void)m_core.protocolVerify(
          context(),
          ev::canonicalJson({{"op", "cancel"}, {"handle", plan.at("candidate_handle")}}));
    }
  }
}

TEST_F(HostContract, ContainerOfOneByteOverTheCoresBoundPassesTheHostNotTheCore) {
  // 537,002,025 bytes: within the host's bound, one over the library's.
  Bytes container(537002025, 0);
  auto inspected = m_core.v3Inspect(context(), container);
  ASSERT_FALSE(inspected.ok());
  EXPECT_EQ(inspected.error().kind, host::CoreFailureKind::refused);
  EXPECT_EQ(inspected.error().code, SCR_ERR_INPUT);
  // This ticket has the right form, 32 hex digits, though no prepare step issued it.
  auto opened = m_core.v3Open(context(), std::string(32, 'a'), container);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, host::CoreFailureKind::refused);
  // One over the host's bound never reaches the library.
  container.resize(host::kCoreContainerMax + 1);
  auto over = m_core.v3Inspect(context(), container);
  ASSERT_FALSE(over.ok());
  // The kind tells the two bounds apart: `input` is the host's own check, `refused` the library's.
  EXPECT_EQ(over.error().kind, host::CoreFailureKind::input);
}

// Runs one opening from end to end, each step feeding the next: session, signed request,
// checkpoint, approval, prepare, open, and then a new revision from the edit handle. The order
// matters, because the request carries the session's public key and the prepare step needs the
// handles gained before it.
TEST_F(HostContract, AnApprovedOpeningGivesEveryMemberTheOpeningReads) {
  const Bytes plaintext = ev::randomBytes(5000);
  const Written w = writeThroughHost(plaintext);
  ASSERT_TRUE(isFileTarget(w.target));

  // The requester's session: a handle, its public key and its expiry.
  const Json session =
      coreJson({{"op", "session_new"}, {"account", m_account.accountRef}, {"ttl_ms", 30000}});
  ASSERT_TRUE(isHex(session.at("handle"), 32)) << session;
  EXPECT_TRUE(isBase64Url(session.at("epk")));
  EXPECT_TRUE(session.at("expires_ms").is_number_unsigned());
  const std::string handle = session.at("handle");
  const Json epk = session.at("epk");
  // The same session key goes into the action and into the action the context expects; with only
  // one of them changed, the two would disagree.
  const auto setEpk = [epk](Json& j) { j["session_epk"] = epk; };
  const ev::Action action = ev::buildAction(m_account, "FILE_ACCESS",
                                            ev::Tweaks("target", [&](Json& j) { j = w.target; })
                                                .on("action", setEpk)
                                                .on("action_expected", setEpk));
  // Ties the session to the hash of this one request. A failed call gives a null Json from
  // reply(), so not being null is the sign of success.
  EXPECT_FALSE(
      coreJson({{"op", "session_bind"}, {"handle", handle}, {"request_hash", action.requestHash}})
          .is_null());

  // The PC's own signed request, verified: the four members the begin and the finish read.
  const Json verified = verify(action.context, action.request);
  EXPECT_TRUE(isHex(verified.at("request_handle"), 32));
  EXPECT_EQ(verified.at("request_hash"), action.requestHash);
  EXPECT_TRUE(verified.contains("kind"));
  EXPECT_TRUE(verified.at("expires_ms").is_number_unsigned());

  // The witness checkpoint of the pin, with the confirmation nonce in the context.
  const ev::Checkpoint checkpoint = ev::buildCheckpoint(m_account);
  const Json cp = verify(checkpoint.context, checkpoint.request);
  EXPECT_TRUE(cp.at("audit_seq").is_number_unsigned()) << cp;
  EXPECT_TRUE(isHex(cp.at("audit_hash"), 64));
  EXPECT_TRUE(cp.at("expires_at").is_number_unsigned());

  // The phone approves (the side the host never calls); the PC prepares and opens.
  const ev::Approval approval = ev::buildApproval(m_account, action, true);
  EXPECT_TRUE(approval.core.at("expires_ms").is_number_unsigned());
  const Json released =
      approve(action, approval, w.container, w.target, &PhoneExchange::derive, &m_seed);
  // A refusal by the approving side comes back as a member of the result, so it is caught here
  // before its missing parts confuse the steps below.
  ASSERT_FALSE(released.contains("refused")) << released;
  // Joins what the two sides hold: the handles of the verified request and of the session from the
  // PC, and the approval with the released key from the phone.
  const Json input = openInput(verified.at("request_handle"), handle, approval, released);
  const Json plan =
      reply(m_core.v3OpenPrepare(ev::canonicalJson(approval.context), ev::canonicalJson(input)));
  EXPECT_TRUE(isHex(plan.at("open_ticket"), 32));
  EXPECT_EQ(plan.at("target"), w.target);
  EXPECT_EQ(plan.at("request_hash"), action.requestHash);
  EXPECT_EQ(plan.at("approval_nonce"), approval.approvalNonce);

  // Redeems the ticket under the same approval context that the prepare step was given.
  auto opened = m_core.v3Open(ev::canonicalJson(approval.context),
                              plan.at("open_ticket").get<std::string>(), w.container);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(Bytes(opened->plaintext.span().begin(), opened->plaintext.span().end()), plaintext);
  ASSERT_TRUE(host::parseJson(opened->result).has_value());
  const Json file = Json::parse(opened->result);
  EXPECT_TRUE(isHex(file.at("edit_handle"), 32));
  EXPECT_EQ(file.at("target"), w.target);
  EXPECT_EQ(file.at("header").at("name"), "report.pdf");
  EXPECT_EQ(file.at("header").at("plain_sha256"), ev::sha256Hex(plaintext));

  // The ticket is used up; the edit handle writes the next revision through the host's wrapper.
  EXPECT_FALSE(m_core
                   .v3Open(ev::canonicalJson(approval.context),
                           plan.at("open_ticket").get<std::string>(), w.container)
                   .ok());
  const auto next = m_core.v3WriterBegin(context(), ev::canonicalJson(metadata()),
                                         file.at("edit_handle").get<std::string>(), Bytes{7});
  ASSERT_TRUE(next.ok());
  // The new plan names the opened file as its source, which shows that the edit handle carried the
  // target over without the caller repeating it.
  EXPECT_EQ(Json::parse(*next).at("source_target"), w.target);
  (void)m_core.callJson(ev::canonicalJson({{"op", "session_cancel"}, {"handle", handle}}));
}

}  // namespace
