/*
 * Drives the channel handlers against a recording engine and a fake host, both of which log the
 * calls they receive. The tests compare the reply with that log, so they show not just what was
 * answered but whether anything ran before the answer. One table of valid calls, pairRows, feeds
 * the tests for refusal, success, engine failure and a missing engine. Most cases build a new
 * engine and host, which keeps one case's log out of the next. The engine must be assigned to the
 * host before the call, since a fresh host has none.
 */
#include "qela/host/channels/host_channels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qela::host {
namespace {

using channels::ChannelBytes;
using channels::ChannelList;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;

// Records every operation it runs and answers with a scripted outcome.
class RecordingEngine final : public PairingOperations {
 public:
  std::vector<std::string> calls;
  // When set, an operation that can fail still logs its call and then returns this code.
  // bindingStatus has no error to return and ignores it.
  std::optional<ScrError> failWith;
  // The document that json() returns for the ceremony operations; a test can replace it with text
  // that does not parse.
  std::string result = R"({"n":1,"pcProof":"p"})";
  const Bytes* lastConfirmation = nullptr;
  // Records whether a pointer came at all, not what it holds, so empty bytes count as given.
  bool confirmationGiven = false;
  Bytes lastCredential;

  // Returns the same binding as finishRestore, so one expected map serves for both replies.
  BindingStatus bindingStatus() override {
    calls.push_back("bindingStatus");
    return {true, "acct", "user", "device"};
  }
  Result<std::string, ScrError> prepareCeremonyIdentity(const Bytes&) override {
    return json("prepareCeremonyIdentity");
  }
  Result<std::string, ScrError> beginInitialCeremony(const Bytes&) override {
    return json("beginInitialCeremony");
  }
  Result<std::string, ScrError> signInitialCeremony(const Bytes&) override {
    return json("signInitialCeremony");
  }
  Result<std::string, ScrError> signFrozenInitialCeremony() override {
    return json("signFrozenInitialCeremony");
  }
  Result<std::string, ScrError> frozenCeremonyStatus() override {
    return json("frozenCeremonyStatus");
  }
  Result<std::string, ScrError> beginConfirmation() override { return json("beginConfirmation"); }
  Result<std::string, ScrError> freezePreparedAudit(const Bytes&, const Bytes&) override {
    return json("freezePreparedAudit");
  }
  Result<std::string, ScrError> completeInitialCeremony(const Bytes&, const Bytes&,
                                                        const Bytes* confirmation) override {
    confirmationGiven = confirmation != nullptr;
    return json("completeInitialCeremony");
  }
  Result<std::string, ScrError> completeAbortCeremony(const Bytes&) override {
    return json("completeAbortCeremony");
  }
  Result<std::string, ScrError> completeLockCeremony(const Bytes&, const Bytes&,
                                                     const Bytes&) override {
    return json("completeLockCeremony");
  }
  Result<RestoreStart, ScrError> beginRestore(const std::string& accountRef) override {
    calls.push_back("beginRestore");
    if (failWith) return Err{*failWith};
    return RestoreStart{accountRef, "nonce", 5};
  }
  Result<BindingStatus, ScrError> finishRestore(const Bytes&) override {
    calls.push_back("finishRestore");
    if (failWith) return Err{*failWith};
    return BindingStatus{true, "acct", "user", "device"};
  }
  Result<AuthProof, ScrError> signAuthChallenge(const Bytes&, SecretBytes credential) override {
    calls.push_back("signAuthChallenge");
    // The bytes are copied out because the parameter is held by value and is gone once the call
    // returns.
    lastCredential.assign(credential.data(), credential.data() + credential.size());
    if (failWith) return Err{*failWith};
    return AuthProof{"challenge", "proof"};
  }

 private:
  // Shared body of the ceremony operations. Logging comes before the failure check, so a failed
  // operation still shows up in calls.
  Result<std::string, ScrError> json(const char* name) {
    calls.push_back(name);
    if (failWith) return Err{*failWith};
    return result;
  }
};

// Stands in for the host. Its operations write to a single list, so a test can check their order
// as well as their number; pairing() is not logged.
class FakeHost final : public ChannelHost {
 public:
  std::vector<std::string> events;
  // Not owned: it points at an engine local to the test, or stays null to play a host without one.
  PairingOperations* engine = nullptr;

  bool tpmProviderHardware() override {
    events.push_back("tpmProviderHardware");
    return true;
  }
  bool corePresent() override {
    events.push_back("corePresent");
    // Differs from the answer of tpmProviderHardware, so a reply with the two values swapped would
    // not match.
    return false;
  }
  void cancelOperations() override { events.push_back("cancelOperations"); }
  PairingOperations* pairing() override { return engine; }
};

const ChannelBytes kBytes{1, 2, 3};

struct PairRow {
  const char* method;
  ChannelValue goodArgs;
  // Selects the expected message, and the expected code when there is no engine.
  bool ceremony;
};

// One valid call for each method that needs the engine. bindingStatus, cancel and logout are left
// out because they succeed without one. Methods without arguments appear with null in some rows
// and an empty map in another, as both are allowed. completeInitialCeremony is listed in its
// two-key form; its confirmation has a test of its own.
std::vector<PairRow> pairRows() {
  return {
      {"prepareCeremonyIdentity", ChannelMap{{"candidate", kBytes}}, true},
      {"beginInitialCeremony", ChannelMap{{"preparation", kBytes}}, true},
      {"signInitialCeremony", ChannelMap{{"originalCeremony", kBytes}}, true},
      {"signFrozenInitialCeremony", ChannelValue(), true},
      {"frozenCeremonyStatus", ChannelMap{}, true},
      {"beginConfirmation", ChannelValue(), true},
      {"freezePreparedAudit", ChannelMap{{"prepared", kBytes}, {"evidence", kBytes}}, true},
      {"completeInitialCeremony", ChannelMap{{"evidence", kBytes}, {"witness", kBytes}}, true},
      {"completeAbortCeremony", ChannelMap{{"abortReceipt", kBytes}}, true},
      {"completeLockCeremony",
       ChannelMap{{"evidence", kBytes}, {"witness", kBytes}, {"confirmation", kBytes}}, true},
      {"beginRestore", ChannelMap{{"accountRef", "acct"}}, false},
      {"finishRestore", ChannelMap{{"checkpointReceipt", kBytes}}, false},
      {"signAuthChallenge", ChannelMap{{"payloadBytes", kBytes}, {"credential", kBytes}}, false},
  };
}

void expectError(const MethodResult& r, std::string_view code, std::string_view message,
                 const std::string& what) {
  // The kind is asserted first, so code and message are read only from an error reply. A fatal
  // assertion ends just this helper, not the test that called it.
  ASSERT_EQ(r.kind(), MethodResult::Kind::error) << what;
  EXPECT_EQ(r.errorCode(), code) << what;
  EXPECT_EQ(r.errorMessage(), message) << what;
}

// Every key set but the right one, and every value of the wrong kind, stops before the engine.
TEST(PairChannel, RefusesOtherKeySetsAndKindsWithInputAndTheGroupsMessage) {
  for (const auto& row : pairRows()) {
    const std::string_view message = row.ceremony ? kCeremonyMessage : kPairingMessage;
    std::vector<ChannelValue> bad;
    // A row whose good argument is null starts from an empty map, so its bad variant holds nothing
    // but the extra key. For completeInitialCeremony the result has three keys, the same count as
    // its longer valid form, so the names must decide.
    ChannelMap extra = row.goodArgs.asMap() ? *row.goodArgs.asMap() : ChannelMap{};
    extra.emplace("extra", kBytes);
    bad.emplace_back(extra);
    bad.emplace_back("not a map");
    // Null is a wrong argument only for a method that needs keys, hence the condition. Each key
    // then adds two variants: completeLockCeremony gets the extra key, the plain string, the null
    // argument and 3 x 2 altered values, 9 refusals in all.
    if (const ChannelMap* good = row.goodArgs.asMap(); good != nullptr && !good->empty()) {
      bad.emplace_back(ChannelValue());  // keys missing
      for (const auto& [key, value] : *good) {
        ChannelMap wrongKind = *good;
        // Picks a kind the key does not take: text where bytes belong, and bytes where text
        // belongs, as for accountRef.
        wrongKind[key] = value.asBytes() ? ChannelValue("text") : ChannelValue(kBytes);
        bad.emplace_back(wrongKind);
        ChannelMap nullValue = *good;
        nullValue[key] = ChannelValue();
        bad.emplace_back(nullValue);
      }
    }
    for (const auto& args : bad) {
      RecordingEngine engine;
      FakeHost host;
      host.engine = &engine;
      expectError(handlePairCall(host, row.method, args), "SCR_INPUT", message, row.method);
      // An empty log proves the refusal came before the engine, not from it.
      EXPECT_TRUE(engine.calls.empty()) << row.method;
    }
  }
}

TEST(PairChannel, RunsEachOperationWithTheRightKeySet) {
  for (const auto& row : pairRows()) {
    RecordingEngine engine;
    FakeHost host;
    host.engine = &engine;
    const MethodResult r = handlePairCall(host, row.method, row.goodArgs);
    ASSERT_TRUE(r.isSuccess()) << row.method;
    // Exactly one call, carrying the method's own name, would expose a name wired to another
    // operation. The assertion is fatal because the next line reads the first entry.
    ASSERT_EQ(engine.calls.size(), 1u) << row.method;
    EXPECT_EQ(engine.calls[0], row.method);
    if (row.ceremony) {
      // The operation's JSON, integers as the wide kind.
      EXPECT_EQ(*r.value().find("n"), ChannelValue(std::int64_t{1})) << row.method;
      EXPECT_EQ(*r.value().find("pcProof"), ChannelValue("p")) << row.method;
    }
  }
}

TEST(PairChannel, BuildsRestoreAndAuthenticationMapsFromTheAnswers) {
  RecordingEngine engine;
  FakeHost host;
  host.engine = &engine;
  EXPECT_EQ(
      handlePairCall(host, "beginRestore", ChannelMap{{"accountRef", "acct"}}).value(),
      ChannelValue(ChannelMap{
          {"accountRef", "acct"}, {"checkpointNonce", "nonce"}, {"expiresMs", std::int64_t{5}}}));
  // bindingStatus and finishRestore must both yield this map, since they report a binding in the
  // same form.
  const ChannelValue bound = ChannelMap{
      {"bound", true}, {"accountRef", "acct"}, {"userId", "user"}, {"deviceId", "device"}};
  EXPECT_EQ(
      handlePairCall(host, "finishRestore", ChannelMap{{"checkpointReceipt", kBytes}}).value(),
      bound);
  EXPECT_EQ(handlePairCall(host, "bindingStatus", ChannelValue()).value(), bound);
  EXPECT_EQ(handlePairCall(host, "signAuthChallenge",
                           ChannelMap{{"payloadBytes", kBytes}, {"credential", ChannelBytes{9}}})
                .value(),
            ChannelValue(ChannelMap{{"challengeId", "challenge"}, {"proof", "proof"}}));
  // The credential is the single byte 9 and the payload is 1, 2, 3, so passing the two in the
  // wrong order would show here.
  EXPECT_EQ(engine.lastCredential, Bytes{9});
}

TEST(PairChannel, AnswersAnOperationsFailureWithItsCode) {
  for (const auto& row : pairRows()) {
    // Every row meets codes that are not its group's default, such as auth for a ceremony
    // operation, which shows that the code is taken from the engine's failure and not from the
    // kind of method.
    for (const ScrError code : {ScrError::ceremony, ScrError::upgradeRequired, ScrError::auth}) {
      RecordingEngine engine;
      engine.failWith = code;
      FakeHost host;
      host.engine = &engine;
      expectError(handlePairCall(host, row.method, row.goodArgs), errorCodeText(code),
                  row.ceremony ? kCeremonyMessage : kPairingMessage, row.method);
    }
  }
}

TEST(PairChannel, AnswersAResultThatIsNoDocumentWithTheCeremonyCode) {
  // The engine reports success in each case, so the error can come only from parsing its text. The
  // list includes text after a complete document and a negative number, which the parser refuses.
  for (const char* broken : {"", "{", R"({"a":1} x)", "-1"}) {
    RecordingEngine engine;
    engine.result = broken;
    FakeHost host;
    host.engine = &engine;
    expectError(handlePairCall(host, "beginConfirmation", ChannelValue()), "SCR_CEREMONY",
                kCeremonyMessage, broken);
  }
}

TEST(PairChannel, WithoutAnEngineNothingIsBoundAndEveryOperationFailsWithItsCode) {
  // The host's engine is left null. The good arguments matter below: a bad one would be answered
  // with SCR_INPUT before the missing engine was noticed.
  FakeHost host;
  EXPECT_EQ(handlePairCall(host, "bindingStatus", ChannelMap{}).value(),
            ChannelValue(ChannelMap{{"bound", false}}));
  for (const auto& row : pairRows()) {
    const MethodResult r = handlePairCall(host, row.method, row.goodArgs);
    const std::string method = row.method;
    // SCR_RESTORE is left for beginRestore and finishRestore, the two rows that are neither
    // ceremony operations nor signAuthChallenge.
    const std::string_view code = row.ceremony                    ? "SCR_CEREMONY"
                                  : method == "signAuthChallenge" ? "SCR_AUTH"
                                                                  : "SCR_RESTORE";
    expectError(r, code, row.ceremony ? kCeremonyMessage : kPairingMessage, method);
  }
}

TEST(PairChannel, TakesTheConfirmationOnlyAsBytesOrNull) {
  // accepted and given are separate because a call can succeed without a confirmation: an absent
  // key and a null both leave given false, while empty bytes are accepted and do count as given.
  const struct {
    const char* name;
    std::optional<ChannelValue> confirmation;  // none: key absent
    bool accepted;
    bool given;
  } cases[] = {
      {"absent", std::nullopt, true, false}, {"null", ChannelValue(), true, false},
      {"bytes", kBytes, true, true},         {"empty bytes", ChannelBytes{}, true, true},
      {"string", "text", false, false},      {"boolean", false, false, false},
  };
  for (const auto& c : cases) {
    RecordingEngine engine;
    FakeHost host;
    host.engine = &engine;
    ChannelMap args{{"evidence", kBytes}, {"witness", kBytes}};
    // An absent confirmation leaves the key out, giving the two-key form; a null one adds the key,
    // giving the three-key form.
    if (c.confirmation) args.emplace("confirmation", *c.confirmation);
    const MethodResult r = handlePairCall(host, "completeInitialCeremony", args);
    EXPECT_EQ(r.isSuccess(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(engine.confirmationGiven, c.given) << c.name;
    } else {
      expectError(r, "SCR_INPUT", kCeremonyMessage, c.name);
    }
  }
}

TEST(PairChannel, CancelsFileOperationsAndEngineOnlyWithoutArguments) {
  for (const char* method : {"cancel", "logout"}) {
    for (const ChannelValue& args : {ChannelValue(), ChannelValue(ChannelMap{})}) {
      // No engine is set, so these successes also show that cancelling does not need one.
      FakeHost host;
      const MethodResult r = handlePairCall(host, method, args);
      EXPECT_TRUE(r.isSuccess()) << method;
      EXPECT_TRUE(r.value().isNull()) << method;
      EXPECT_EQ(host.events, std::vector<std::string>{"cancelOperations"}) << method;
    }
    FakeHost host;
    expectError(handlePairCall(host, method, ChannelMap{{"x", 1}}), "SCR_INPUT", kPairingMessage,
                method);
    // A refused call must not cancel anything: the argument check comes before the host is asked.
    EXPECT_TRUE(host.events.empty());
  }
  FakeHost host;
  expectError(handlePairCall(host, "bindingStatus", ChannelMap{{"x", 1}}), "SCR_INPUT",
              kPairingMessage, "bindingStatus");
}

TEST(PairChannel, UnknownNamesAreNotImplemented) {
  RecordingEngine engine;
  FakeHost host;
  host.engine = &engine;
  // Names must match to the letter: case differs in the first entries and the last has a trailing
  // space. The argument is valid for prepareCeremonyIdentity, so in that entry the name alone is
  // wrong.
  for (const char* method :
       {"completelockceremony", "BindingStatus", "bindingstatus", "", "prepareCeremonyIdentity "}) {
    EXPECT_EQ(handlePairCall(host, method, ChannelMap{{"candidate", kBytes}}).kind(),
              MethodResult::Kind::notImplemented)
        << method;
  }
  EXPECT_TRUE(engine.calls.empty());
}

TEST(LifecycleChannel, CancelsWithAnyArgumentAndKnowsNoOtherMethod) {
  for (const char* method : {"logout", "cancel"}) {
    for (const ChannelValue& args :
         {ChannelValue(), ChannelValue(ChannelMap{{"x", 1}}), ChannelValue("text")}) {
      FakeHost host;
      const MethodResult r = handleLifecycleCall(host, method, args);
      EXPECT_TRUE(r.isSuccess());
      EXPECT_TRUE(r.value().isNull());
      EXPECT_EQ(host.events, std::vector<std::string>{"cancelOperations"});
    }
  }
  // One host serves the whole loop, so the check after it covers all three refused names at once.
  FakeHost host;
  for (const char* method : {"Logout", "bindingStatus", "capabilities"}) {
    EXPECT_EQ(handleLifecycleCall(host, method, ChannelValue()).kind(),
              MethodResult::Kind::notImplemented);
  }
  EXPECT_TRUE(host.events.empty());
}

TEST(CapabilitiesChannel, AsksTheKeyStoreFirstThenTheCore) {
  FakeHost host;
  // The argument is deliberately not a map: this channel succeeds whatever comes with the call.
  const MethodResult r = handleCapabilitiesCall(host, "capabilities", ChannelValue("ignored"));
  ASSERT_TRUE(r.isSuccess());
  EXPECT_EQ(r.value(),
            ChannelValue(ChannelMap{{"tpmProviderHardware", true}, {"corePresent", false}}));
  // Comparing the whole list checks the order of the two questions and that each is asked once.
  EXPECT_EQ(host.events, (std::vector<std::string>{"tpmProviderHardware", "corePresent"}));
  EXPECT_EQ(handleCapabilitiesCall(host, "logout", ChannelValue()).kind(),
            MethodResult::Kind::notImplemented);
}

}  // namespace
}  // namespace qela::host
