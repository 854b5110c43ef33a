#pragma once
// FakeService: the service's REST API as a scripted HTTPS server on 127.0.0.1, for tests.
// It makes its own test CA and a server certificate for 127.0.0.1 and localhost at start, runs
// in a thread on a free port, answers each (method, path) with its scripted replies in order
// (the last one repeats) or, when none is scripted, with the handler of a matching route, and
// logs every request. A reply can hold back its headers, or send its headers and part of its
// body and then stall, to exercise the client's deadlines.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace qela::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait before the status and headers are sent.
  std::chrono::milliseconds headerDelay{0};
  // Send headers announcing the whole body, send this many bytes, then stall until stop() or,
  // when given, until `stallEnds` (asked now and then on the server's thread) says so.
  std::optional<std::size_t> stallBodyAfter;
  std::function<bool()> stallEnds;

  static ScriptedReply json(int status, std::string body) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw query string, "" when none
  // The query's parameters as a server decodes them ("+" is a space there).
  std::multimap<std::string, std::string> params;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The values of a route pattern's "{name}" segments, by name.
using PathParams = std::map<std::string, std::string>;
// Answers one request of a route. It runs on a server thread, outside the service's lock: a
// handler keeps its own state safe and may call back into the service (for example its log).
using RouteHandler = std::function<ScriptedReply(const LoggedRequest&, const PathParams&)>;
// Looks at a request before the handler of its route: a reply answers in the handler's place,
// none lets the handler answer. Runs where handlers run, outside the service's lock.
using RouteGate = std::function<std::optional<ScriptedReply>(const LoggedRequest&)>;

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://127.0.0.1:<port>"
  std::string baseUrl() const;
  int port() const { return m_port; }
  // PEM of the CA that signed the server certificate; the client under test trusts only it.
  const std::string& caPem() const { return m_caPem; }

  // Replaces the script of one method and path.
  void script(const std::string& method, const std::string& path,
              std::vector<ScriptedReply> replies);
  void script(const std::string& method, const std::string& path, ScriptedReply reply) {
    script(method, path, std::vector<ScriptedReply>{std::move(reply)});
  }

  // Adds a handler for one method and path pattern, or replaces the one of the same pattern.
  // A pattern is a path whose segments are literal or "{name}", which matches one non-empty
  // segment ("/v1/sessions/{id}/cancel"). A path with a script is answered by its script; of
  // several matching routes the one added last answers.
  void route(const std::string& method, const std::string& pattern, RouteHandler handler);
  // The gate every routed request passes first (scripted ones do not); one at a time, the last
  // set wins.
  void setRouteGate(RouteGate gate);

  std::vector<LoggedRequest> requests() const;
  std::size_t requestCount(const std::string& path) const;
  // The requests that neither a script nor a route answered (404 NOT_SCRIPTED), in order.
  std::vector<LoggedRequest> unscriptedRequests() const;
  void clearLog();

  // Releases stalled replies and stops the server; the destructor calls it.
  void stop();

 private:
  struct Route {
    std::string method;
    std::string pattern;
    RouteHandler handler;
  };

  void handle(const std::string& method, const void* request, void* response);

  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  int m_port = 0;
  std::string m_caPem;
  mutable std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_stopping = false;
  std::map<std::pair<std::string, std::string>, std::vector<ScriptedReply>> m_scripts;
  std::map<std::pair<std::string, std::string>, std::size_t> m_served;
  std::vector<Route> m_routes;
  RouteGate m_gate;
  std::vector<LoggedRequest> m_log;
  std::vector<LoggedRequest> m_unscripted;
};

}  // namespace qela::testing
