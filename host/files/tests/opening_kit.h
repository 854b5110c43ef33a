/*
 * Lets a test run an opening whole or step by step. The reply to begin is kept in a Begun, answer
 * turns its signed action and the container's bytes into the approving documents, and finish sends
 * those back under the request id; the steps depend on each other in that order. The remaining
 * helpers look at the disk, the reloaded state and the core, so a test can check what a request
 * left behind.
 */
#pragma once
// Openings through "qela/scr_file" on a bound host, with the crypto core's approving side as
// the phone: begin, answer and finish, and where the opened copies and their records live.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "bound_files_kit.h"
#include "qela/evidence/forge.h"
#include "qela/hex.h"
#include "qela/host/state/scr_state_store.h"
#include "scr_state_test_kit.h"

namespace qela::host::testkit {

namespace ev = qela::evidence;
using channels::ChannelBytes;
using channels::ChannelValue;
using channels::MethodResult;

// A missing key and a value that is no integer both give 0, so a test cannot tell them from a real
// 0. A negative number wraps: -1 becomes 18446744073709551615.
inline std::uint64_t num(const ChannelValue& map, std::string_view key) {
  const ChannelValue* v = map.find(key);
  return v != nullptr && v->asInteger() ? static_cast<std::uint64_t>(*v->asInteger()) : 0;
}

// What later steps need from a begun request. All of it is copied from the reply except
// sessionHandle, which begin takes from the pending request inside the operations object.
struct Begun {
  std::string requestId;
  ChannelBytes signedAction;
  std::string checkpointNonce;
  std::string sessionHandle;
  std::string requestHash;
  std::uint64_t expiresMs = 0;
  ChannelValue result;
};

class OpenTest : public BoundFilesTest {
 protected:
  // A protected file of `size` bytes of `fill`; answers its path.
  std::string protectedFile(const std::string& name, std::size_t size = 7777, char fill = 'o') {
    const std::string output = (work() / (name + ".qela")).string();
    const auto made = protect(writeSource(name, size, fill), output);
    // A failure is recorded but the path is still returned, so the test runs on with a file that
    // may not exist.
    EXPECT_TRUE(made.isSuccess()) << made.errorCode();
    return output;
  }

  std::optional<Begun> begin(const std::string& path, const std::string& resume = {},
                             ScrFileOperations* ops = nullptr) {
    channels::ChannelMap args{{"protectedPath", path}};
    // Without an edit id to resume, the key is left out altogether rather than sent as an empty
    // string.
    if (!resume.empty()) args.emplace("resumeEditId", resume);
    const MethodResult r = call("beginOpen", args, ops);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the caller gets nullopt.
    EXPECT_TRUE(r.isSuccess()) << r.errorCode();
    if (!r.isSuccess()) return std::nullopt;
    Begun b;
    b.result = r.value();
    b.requestId = str(b.result, "requestId");
    b.signedAction = *b.result.find("signedAction")->asBytes();
    b.checkpointNonce = str(b.result, "checkpointNonce");
    b.requestHash = str(b.result, "requestHash");
    b.expiresMs = num(b.result, "expiresMs");
    // The pending request lives in the object that took the call, so the same ops must be looked
    // at. With none pending, sessionHandle stays empty.
    auto& pending = ScrFileOperationsInspector::pending(ops != nullptr ? *ops : *m_ops);
    if (pending) b.sessionHandle = pending->sessionHandle;
    return b;
  }

  std::optional<OpeningAnswer> answer(const Begun& b, const std::string& path,
                                      const OpeningTweaks& tweaks = {}) {
    // The container is read when answering, not when beginning, so a file changed between the two
    // steps is answered with its new bytes.
    const std::string container = readAll(path);
    return m_host.answerOpening(b.signedAction, stringToBytes(container), b.checkpointNonce,
                                tweaks);
  }

  // A given release replaces only that document, and the other three still come from the answer.
  // The id is passed separately, so a test can pair an answer with another request's id.
  MethodResult finish(const std::string& requestId, const OpeningAnswer& a,
                      ScrFileOperations* ops = nullptr, const ev::Json* release = nullptr) {
    return call("finishOpen",
                {{"requestId", requestId},
                 {"approval", bytesOf(a.approval.dump())},
                 {"release", bytesOf((release != nullptr ? *release : a.release).dump())},
                 {"integrity", bytesOf(a.integrity.dump())},
                 {"checkpointReceipt", bytesOf(a.checkpoint.dump())}},
                ops);
  }

  // Begins, answers and finishes; the result of the finish.
  MethodResult open(const std::string& path, const std::string& resume = {},
                    ScrFileOperations* ops = nullptr) {
    // The codes BEGIN and ANSWER are made here and tell a caller which step stopped; by then a
    // test failure has already been recorded.
    auto b = begin(path, resume, ops);
    if (!b) return MethodResult::error("BEGIN", "");
    auto a = answer(*b, path);
    EXPECT_TRUE(a.has_value());
    if (!a) return MethodResult::error("ANSWER", "");
    // The result is held back until the stored audit number has been compared with the answer's.
    // Only if they match does the host take over the checkpoint.
    MethodResult r = finish(b->requestId, *a, ops);
    // A finish that failed after recording the checkpoint still moved the pin.
    if (storedPairing().record.auditSeq == a->auditSeq) m_host.adoptCheckpoint(*a);
    return r;
  }

  std::filesystem::path opened() const { return m_host.dataHome() / "QELA/SCR/opened"; }
  std::filesystem::path copyOf(const std::string& editId, const std::string& name) const {
    return opened() / editId / name;
  }
  std::size_t metaFiles() const {
    std::size_t n = 0;
    // directory_iterator throws on a missing folder, so one that is not there yet counts as 0.
    if (!std::filesystem::exists(opened())) return 0;
    for (const auto& e : std::filesystem::directory_iterator(opened())) {
      if (e.path().extension() == ".meta") ++n;
    }
    return n;
  }
  std::size_t editFolders() const {
    std::size_t n = 0;
    if (!std::filesystem::exists(opened())) return 0;
    // The iterator does not descend, so only folders directly under the opened folder count.
    for (const auto& e : std::filesystem::directory_iterator(opened())) {
      if (e.is_directory()) ++n;
    }
    return n;
  }

  // Reloading first makes the answer come from the state file rather than from memory. The
  // reference points into the store, so copy the value before comparing it across a later reload.
  const std::optional<PendingFileRequest>& storedRequest() {
    EXPECT_TRUE(ScrStateStoreInspector::reload(m_host.store()).ok());
    return ScrStateStoreInspector::state(m_host.store()).pendingFileRequest;
  }
  // at throws when the account has no pairing, so call this only on a paired host.
  const StoredPairing& storedPairing() {
    EXPECT_TRUE(ScrStateStoreInspector::reload(m_host.store()).ok());
    return ScrStateStoreInspector::state(m_host.store()).pairings.at(m_host.account.accountRef);
  }
  // Whether the core still holds the request's session key: binding it again to the same hash
  // succeeds only while it exists.
  bool sessionAlive(const Begun& b) {
    return m_host.core()
        .callJson(R"({"op":"session_bind","handle":")" + b.sessionHandle + R"(","request_hash":")" +
                  b.requestHash + R"("})")
        .ok();
  }
  // Nothing of the request is left: in the object, the state file or the core.
  void expectRequestGone(const Begun& b, ScrFileOperations* ops = nullptr) {
    // Pass the same ops that begin was given: another object may have nothing pending, and the
    // check would then prove nothing. The two checks below use the host's own store and core,
    // whichever object is passed.
    EXPECT_FALSE(ScrFileOperationsInspector::pending(ops != nullptr ? *ops : *m_ops).has_value());
    EXPECT_FALSE(storedRequest().has_value());
    EXPECT_FALSE(sessionAlive(b));
  }
};

}  // namespace qela::host::testkit
