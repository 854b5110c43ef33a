#pragma once
// FakeService: the service's REST API as a scripted HTTPS server on 127.0.0.1, for tests.
// It makes its own test CA and a server certificate for 127.0.0.1 and localhost at start, runs
// in a thread on a free port, answers each (method, path) with its scripted replies in order
// (the last one repeats), and logs every request. A reply can hold back its headers, or send
// its headers and part of its body and then stall, to exercise the client's deadlines.

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // Send headers announcing the whole body, send this many bytes, then stall until stop().
  std::optional<std::size_t> stallBodyAfter;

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

  // Answers every path under `prefix` that has no script of its own, in order across them all
  // (the last reply repeats): for paths that carry ids made at run time.
  void scriptPrefix(const std::string& method, const std::string& prefix,
                    std::vector<ScriptedReply> replies);

  std::vector<LoggedRequest> requests() const;
  std::size_t requestCount(const std::string& path) const;
  void clearLog();

  // Releases stalled replies and stops the server; the destructor calls it.
  void stop();

 private:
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
  std::map<std::pair<std::string, std::string>, std::vector<ScriptedReply>> m_prefixScripts;
  std::map<std::pair<std::string, std::string>, std::size_t> m_prefixServed;
  std::vector<LoggedRequest> m_log;
};

}  // namespace qela::testing
