/*
 * Plays a screen's call to each of its possible ends after the screen has been removed, and fails
 * the test when anything ran on. For each end the runner makes a fresh holder, arms it with a
 * callback that removes the screen and notes the request count, the host call count and the
 * navigator's state, then opens the screen and plays the call. Arming comes before opening, since
 * the held answer must be in place when the screen calls. The service holder blocks the reply on a
 * gate shared with the route handler, the host holder removes the screen inside the handler, and
 * the third leaves the waiting to the case's functions. What was logged beyond the noted counts is
 * then checked against the calls the client may make.
 */
#include "qela/testing/late_call.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkAccessManager>
#include <QTest>
#include <algorithm>
#include <utility>

#include "qela/app/services/api_client.h"
#include "qela/app/ui/navigator.h"

namespace qela::testing {
namespace {

// An upper limit, not a fixed wait: the waits below return as soon as their condition holds. It is
// also added to the body deadline when waiting for the held call to end.
constexpr int kArrivalMs = 10000;

// A few turns of the event loop, deferred deletes included, so that whatever a finished call
// resumes has run.
void settle() {
  // Several rounds, because a handler run in one can queue events or deletes for the next.
  // Deferred deletes are sent explicitly, as processEvents() alone may leave them queued.
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

struct NavigatorState {
  int pages = 0;
  int dialogs = 0;
  QString snackBar;
  bool operator==(const NavigatorState&) const = default;
};

// Without a navigator each snapshot is the same empty state, so the later comparison holds by
// itself.
NavigatorState stateOf(const app::ui::Navigator* nav) {
  if (nav == nullptr) return {};
  return {nav->pageCount(), nav->dialogCount(), nav->snackBarText()};
}

}  // namespace

// The switch has no default, so a compiler can warn when a new end is left out. The last return is
// reached only by a value outside the enum.
const char* toString(LateEnd end) {
  switch (end) {
    case LateEnd::success:
      return "success";
    case LateEnd::refused:
      return "refused";
    case LateEnd::unauthorized:
      return "unauthorized";
    case LateEnd::serverError:
      return "server error";
    case LateEnd::malformed:
      return "malformed";
    case LateEnd::timeout:
      return "time-out";
    case LateEnd::hostError:
      return "host error";
    case LateEnd::hostMissing:
      return "host not implemented";
  }
  return "?";
}

// --- Service ------------------------------------------------------------------------------

ScriptedReply stalledBody(std::shared_ptr<std::atomic<bool>> ended) {
  ScriptedReply stalled = ScriptedReply::json(200, R"({"stalled":true})");
  stalled.stallBodyAfter = 1;
  // The server asks this while the test sets the flag, hence the atomic. The lambda shares
  // ownership, so the flag outlives the holder if the reply is still stalled.
  stalled.stallEnds = [ended = std::move(ended)] { return ended->load(); };
  return stalled;
}

HeldServiceCall::HeldServiceCall(FakeService& service, app::ApiClient& client, std::string method,
                                 std::string pattern, ScriptedReply success,
                                 std::chrono::milliseconds bodyDeadline)
    : m_service(service),
      m_method(std::move(method)),
      m_pattern(std::move(pattern)),
      m_success(std::move(success)),
      m_deadline(bodyDeadline),
      m_http(&client.httpClient()) {
  // Counts every finished reply of the client, not just the held one; play() therefore compares
  // with a count taken beforehand. The lambda owns a share of the counter, so a reply that
  // finishes after this object is gone still has something valid to count in.
  QObject::connect(&client.httpClient(), &QNetworkAccessManager::finished, &client.httpClient(),
                   [count = m_finishedReplies] { ++*count; });
}

HeldServiceCall::~HeldServiceCall() {
  // A reply still held must not keep the server's thread (and its stop) waiting.
  std::lock_guard lock(m_gate->mutex);
  // Set under the mutex, so a handler about to wait cannot miss the change. The handler holds its
  // own share of the gate and can still finish after this object is destroyed.
  m_gate->open = true;
  m_gate->opened.notify_all();
  *m_gate->stallEnded = true;
}

std::vector<LateEnd> HeldServiceCall::ends() const {
  return {LateEnd::success,   LateEnd::refused,   LateEnd::unauthorized,
          LateEnd::serverError, LateEnd::malformed, LateEnd::timeout};
}

ScriptedReply HeldServiceCall::replyFor(LateEnd end) const {
  switch (end) {
    case LateEnd::timeout:
      return stalledBody(m_gate->stallEnded);
    case LateEnd::success:
    // The host's ends are not listed by ends(), but a caller can name them explicitly; here they
    // count as success.
    case LateEnd::hostError:
    case LateEnd::hostMissing:
      return m_success;
    case LateEnd::refused:
      return ScriptedReply::json(
          409, R"({"code":"CONFLICT","message":"요청을 처리하지 못했습니다."})");
    case LateEnd::unauthorized:
      return ScriptedReply::json(401,
                                 R"({"code":"UNAUTHORIZED","message":"다시 로그인해 주세요."})");
    case LateEnd::serverError:
      return ScriptedReply::json(500, R"({"code":"INTERNAL","message":"서버 오류"})");
    case LateEnd::malformed:
      return ScriptedReply::json(200, "{not json");
  }
  return m_success;
}

void HeldServiceCall::arm(LateEnd end, std::function<void()> deleteScreen) {
  m_end = end;
  m_deleteScreen = std::move(deleteScreen);
  // The reply is built here, once, and the handler captures copies and the shared gate instead of
  // this object, so the route may be called after the holder is gone.
  const ScriptedReply late = replyFor(end);
  m_service.route(m_method, m_pattern,
                  [gate = m_gate, late, success = m_success](const LoggedRequest&,
                                                             const PathParams&) {
                    std::unique_lock lock(gate->mutex);
                    // Only the first request is held. The wait below releases the mutex, so a
                    // second request is answered even while the first still waits.
                    if (gate->arrived) return success;
                    gate->arrived = true;
                    gate->opened.notify_all();
                    // The predicate covers spurious wake-ups and a gate that was opened before the
                    // wait began.
                    gate->opened.wait(lock, [&] { return gate->open; });
                    return late;
                  });
}

bool HeldServiceCall::play() {
  const auto arrived = [&] {
    std::lock_guard lock(m_gate->mutex);
    return m_gate->arrived;
  };
  // Polled with the event loop running, because the client needs the loop to send its request;
  // blocking on the condition variable here would stop that.
  if (!QTest::qWaitFor(arrived, kArrivalMs)) return false;
  // Taken while the held reply cannot have finished yet. If two other replies ended before, the
  // count is 2 and the wait below ends at 3.
  const int before = *m_finishedReplies;
  // The screen goes before the gate opens, so no part of the reply can reach the client while the
  // screen still exists.
  m_deleteScreen();
  {
    // The lock is confined to this block: the handler must take the mutex again to leave its wait,
    // and keeping it would hold the reply back for the whole wait below.
    std::lock_guard lock(m_gate->mutex);
    m_gate->open = true;
    m_gate->opened.notify_all();
  }
  // With the default body deadline the limit is 1000 + 10000 = 11000 ms.
  const bool seen = QTest::qWaitFor([&] { return *m_finishedReplies > before; },
                                    static_cast<int>(m_deadline.count()) + kArrivalMs);
  if (m_end == LateEnd::timeout) {
    // The client gives up on its own body deadline; the stalled server thread is let go after.
    EXPECT_TRUE(seen) << "the client kept waiting past its deadline";
    *m_gate->stallEnded = true;
  } else {
    EXPECT_TRUE(seen) << "the client never saw the reply";
  }
  settle();
  return true;
}

// --- Host ---------------------------------------------------------------------------------

HeldHostCall::HeldHostCall(FakeHost& host, std::string channel, std::string method,
                           channels::MethodResult success)
    : m_host(host),
      m_channel(std::move(channel)),
      m_method(std::move(method)),
      m_success(std::move(success)) {}

std::vector<LateEnd> HeldHostCall::ends() const {
  return {LateEnd::success, LateEnd::hostError, LateEnd::hostMissing};
}

void HeldHostCall::arm(LateEnd end, std::function<void()> deleteScreen) {
  channels::MethodResult answer = m_success;
  if (end == LateEnd::hostError) {
    answer = channels::MethodResult::error("SCR_FILE_IO", "the host failed");
  } else if (end == LateEnd::hostMissing) {
    answer = channels::MethodResult::notImplemented();
  }
  // The handler stays registered after this object is gone, so it owns copies of its answers and a
  // share of the flag.
  m_host.handle(m_channel, m_method,
                [called = m_called, success = m_success, answer,
                 deleteScreen = std::move(deleteScreen)](const channels::ChannelValue&) {
                  // The flag is set before the screen is removed, so a call of the same method
                  // made during the removal gets success and does not remove the screen a second
                  // time.
                  if (*called) return success;
                  *called = true;
                  deleteScreen();
                  return answer;
                });
}

// The removal and the answer both happen inside the handler; what is left here is to let whatever
// the answer resumed run.
bool HeldHostCall::play() {
  if (!QTest::qWaitFor([&] { return *m_called; }, kArrivalMs)) return false;
  settle();
  return true;
}

// --- Any other wait -----------------------------------------------------------------------

HeldWait::HeldWait(std::vector<LateEnd> ends, std::function<bool()> out,
                   std::function<void(LateEnd)> release)
    : m_ends(std::move(ends)), m_out(std::move(out)), m_release(std::move(release)) {}

// Nothing is registered here, as the case's own functions hold the wait; the end is kept to be
// passed to the release function.
void HeldWait::arm(LateEnd end, std::function<void()> deleteScreen) {
  m_end = end;
  m_deleteScreen = std::move(deleteScreen);
}

bool HeldWait::play() {
  if (!QTest::qWaitFor(m_out, kArrivalMs)) return false;
  m_deleteScreen();
  m_release(m_end);
  settle();
  return true;
}

// --- Runner -------------------------------------------------------------------------------

void runLateCall(const LateCallCase& c, const LateCallWorld& world,
                 const std::vector<LateEnd>& only) {
  // The holder made here is only asked for its ends and destroyed unarmed. The case's hold
  // function thus runs once more than there are ends, seven times for a service call with six,
  // unless the caller names the ends.
  const std::vector<LateEnd> ends = only.empty() ? c.hold()->ends() : only;
  for (const LateEnd end : ends) {
    SCOPED_TRACE(c.name + ", ending " + toString(end));
    std::unique_ptr<HeldCall> held = c.hold();
    // Becomes null by itself when the widget is deleted. It is set only once open() has returned,
    // so a held call that removes the screen during open() fails the assertion in the callback.
    QPointer<QWidget> screen;
    std::size_t requestsAtRemoval = 0;
    std::size_t hostCallsAtRemoval = 0;
    NavigatorState navigatorAtRemoval;
    bool removed = false;
    held->arm(end, [&] {
      // Inside the lambda this leaves only the lambda. The removed flag then stays false, and the
      // assertion after play() ends the run.
      ASSERT_FALSE(screen.isNull()) << "the screen was gone before its call was out";
      if (c.remove) {
        c.remove(screen);
      } else {
        delete screen.data();
      }
      removed = true;
      // Noted after the removal, so what the removal itself does, such as a last request or a
      // closed page, is not held against the screen.
      requestsAtRemoval = world.service != nullptr ? world.service->requests().size() : 0;
      hostCallsAtRemoval = world.host != nullptr ? world.host->calls().size() : 0;
      navigatorAtRemoval = stateOf(world.navigator);
    });
    screen = c.open();
    // A failed assertion here leaves the function, so the remaining ends are not played. The
    // expectations further down let the next end run.
    ASSERT_TRUE(held->play()) << "the screen never made the held call";
    ASSERT_TRUE(removed);
    EXPECT_TRUE(screen.isNull()) << "the screen outlived its removal";

    if (world.service != nullptr) {
      const auto requests = world.service->requests();
      // Starts at the first entry logged after the removal: with 5 noted and 7 logged, entries 5
      // and 6 are checked. A path must equal an allowed one as a whole.
      for (std::size_t i = requestsAtRemoval; i < requests.size(); ++i) {
        const auto& r = requests[i];
        const bool client = std::find(world.clientPaths.begin(), world.clientPaths.end(),
                                      r.path) != world.clientPaths.end();
        EXPECT_TRUE(client) << "asked the service after the screen was gone: " << r.method << ' '
                            << r.path;
      }
    }
    if (world.host != nullptr) {
      const auto& calls = world.host->calls();
      for (std::size_t i = hostCallsAtRemoval; i < calls.size(); ++i) {
        // Channel and method must match together, so an allowed method name on another channel
        // still fails.
        const auto key = std::make_pair(calls[i].channel, calls[i].method);
        const bool client = std::find(world.clientHostCalls.begin(),
                                      world.clientHostCalls.end(),
                                      key) != world.clientHostCalls.end();
        EXPECT_TRUE(client) << "called the host after the screen was gone: " << calls[i].channel
                            << ' ' << calls[i].method;
      }
    }
    const NavigatorState after = stateOf(world.navigator);
    // Compared member by member, so that a failure tells which part of the navigator changed.
    EXPECT_EQ(after.pages, navigatorAtRemoval.pages) << "a page was pushed or closed";
    EXPECT_EQ(after.dialogs, navigatorAtRemoval.dialogs) << "a dialog was shown or closed";
    EXPECT_EQ(after.snackBar.toStdString(), navigatorAtRemoval.snackBar.toStdString())
        << "a message was shown";
  }
}

}  // namespace qela::testing
