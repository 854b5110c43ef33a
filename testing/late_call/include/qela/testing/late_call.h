#pragma once
// LateCall: a screen's call held open while the screen goes away. For each way the call can
// end (success, each kind of failure, a time-out), a case opens the screen, the kit holds the
// call it makes (a fake-service route whose reply waits, or a fake-host method during which the
// screen is deleted), deletes the screen while the call is out, lets the call end that way and
// waits until the client has seen the end. Nothing of the screen may run on: run under
// AddressSanitizer a touch of the freed screen fails the suite, and the kit checks that no
// further service or host call was made and that the navigator shows what it showed before.

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qela/channels/channel_value.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"

namespace qela::app {
class ApiClient;
namespace ui {
class Navigator;
}
}  // namespace qela::app

namespace qela::testing {

enum class LateEnd {
  success,       // the reply the screen waited for
  refused,       // a 4xx with the service's code and message
  unauthorized,  // 401 UNAUTHORIZED: the client ends the session on the way
  serverError,   // 500
  malformed,     // 200 whose body is no JSON
  timeout,       // no reply before the client's own deadline
  hostError,     // the host answers an error
  hostMissing,   // the host answers "not implemented"
};
const char* toString(LateEnd end);

// The deadlines of a client whose calls a case holds. Every call may take long for its status
// and headers (a new connection's handshake under the sanitizers on a loaded machine does); the
// held call's time-out end sends its headers and stalls its body, which the short body deadline
// ends. Other replies send their body with their headers, so the body deadline costs them
// nothing.
inline constexpr std::chrono::milliseconds kLateHeaderDeadline{10000};
inline constexpr std::chrono::milliseconds kLateBodyDeadline{1000};

// A 200 whose headers and first byte come and whose body then stalls until `ended` is set (or
// the service stops): a client ends it on its body deadline.
ScriptedReply stalledBody(std::shared_ptr<std::atomic<bool>> ended);

// One call of a screen, held until the screen is gone.
class HeldCall {
 public:
  virtual ~HeldCall() = default;
  // The ways this call can end.
  virtual std::vector<LateEnd> ends() const = 0;
  // Before the screen opens: how the call will end and what deletes the screen.
  virtual void arm(LateEnd end, std::function<void()> deleteScreen) = 0;
  // Waits until the call is out, has the screen deleted, lets the call end and waits until
  // its caller has seen the end. False when the call never came.
  virtual bool play() = 0;
};

// Holds the fake service's replies to one method and path pattern (see FakeService::route).
// The reply waits on the server's thread until the screen is deleted; a time-out sends its
// headers then and stalls its body until the client gave up on its `bodyDeadline`. Replies to
// the same route after the first one are answered at once with `success`.
class HeldServiceCall final : public HeldCall {
 public:
  HeldServiceCall(FakeService& service, app::ApiClient& client, std::string method,
                  std::string pattern, ScriptedReply success,
                  std::chrono::milliseconds bodyDeadline = kLateBodyDeadline);
  ~HeldServiceCall() override;

  std::vector<LateEnd> ends() const override;
  void arm(LateEnd end, std::function<void()> deleteScreen) override;
  bool play() override;

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool arrived = false;
    bool open = false;
    std::shared_ptr<std::atomic<bool>> stallEnded = std::make_shared<std::atomic<bool>>(false);
  };

  ScriptedReply replyFor(LateEnd end) const;

  FakeService& m_service;
  std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();
  std::shared_ptr<int> m_finishedReplies = std::make_shared<int>(0);
  std::string m_method;
  std::string m_pattern;
  ScriptedReply m_success;
  std::chrono::milliseconds m_deadline;
  LateEnd m_end = LateEnd::success;
  std::function<void()> m_deleteScreen;
  QPointer<QObject> m_http;
};

// Holds one fake-host method: the screen is deleted while the host runs the call, which then
// answers success, an error or "not implemented". Later calls of the method, also after this
// object is gone, answer success.
class HeldHostCall final : public HeldCall {
 public:
  HeldHostCall(FakeHost& host, std::string channel, std::string method,
               channels::MethodResult success);

  std::vector<LateEnd> ends() const override;
  void arm(LateEnd end, std::function<void()> deleteScreen) override;
  bool play() override;

 private:
  FakeHost& m_host;
  std::string m_channel;
  std::string m_method;
  channels::MethodResult m_success;
  std::shared_ptr<bool> m_called = std::make_shared<bool>(false);
};

// Any other wait a screen makes (a worker's read, a chooser): the case holds it itself.
// `out` tells when the wait has begun, `release` ends it the given way.
class HeldWait final : public HeldCall {
 public:
  HeldWait(std::vector<LateEnd> ends, std::function<bool()> out,
           std::function<void(LateEnd)> release);

  std::vector<LateEnd> ends() const override { return m_ends; }
  void arm(LateEnd end, std::function<void()> deleteScreen) override;
  bool play() override;

 private:
  std::vector<LateEnd> m_ends;
  std::function<bool()> m_out;
  std::function<void(LateEnd)> m_release;
  LateEnd m_end = LateEnd::success;
  std::function<void()> m_deleteScreen;
};

struct LateCallCase {
  std::string name;
  // Holds the call; made anew for each way it ends, before the screen opens.
  std::function<std::unique_ptr<HeldCall>()> hold;
  // Opens the screen (shown in `navigator`, when the case has one) so that it makes the call.
  std::function<QWidget*()> open;
  // Removes the screen while the call is out; by default it is deleted at once.
  std::function<void(QWidget*)> remove;
};

// What the kit looks at after each end.
struct LateCallWorld {
  FakeService* service = nullptr;
  FakeHost* host = nullptr;
  app::ui::Navigator* navigator = nullptr;
  // Paths the client itself may still call after the screen is gone (the session's own
  // clean-up after a 401, for example).
  std::vector<std::string> clientPaths = {"/v1/auth/logout", "/v1/auth/refresh",
                                          "/v1/auth/challenge", "/v1/auth/exchange"};
  // Channel methods the client may call on its own ("qela/scr_lifecycle" logout on sign-out).
  std::vector<std::pair<std::string, std::string>> clientHostCalls = {
      {"qela/scr_lifecycle", "logout"}};
};

// Runs the case once for every way its call can end (or for `only`, when given); each run
// fails the current test with the case's name and the end when anything ran on.
void runLateCall(const LateCallCase& c, const LateCallWorld& world,
                 const std::vector<LateEnd>& only = {});

}  // namespace qela::testing
