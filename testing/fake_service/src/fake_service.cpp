/*
 * Runs a local TLS server whose certificates are made in the constructor, and answers requests
 * through a single function, handle(). The library's own routing only passes on the method;
 * handle() logs the request, picks a script or a route under the mutex, then runs handlers and
 * sends the reply without holding it. Scripts, routes, the gate and the logs are shared between
 * test and server threads and guarded by that mutex. stop() sets a flag that wakes replies being
 * held back, so that the server thread can be joined.
 */
#include "qela/testing/fake_service.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "qela/ossl.h"

namespace qela::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake service: ") + what);
}

ossl::PKey newP256Key() {
  ossl::PKey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names issuer and subject because some values, such as "hash", are computed from the
// certificate. X509_add_ext stores a copy, so the extension made here is freed afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuerCert makes the certificate its own issuer; issuerKey must then be the subject's own
// key, as the constructor passes for the CA.
ossl::X509Ptr makeCert(EVP_PKEY* subjectKey, const char* commonName, X509* issuerCert,
                       EVP_PKEY* issuerKey, long serial, bool isCa) {
  ossl::X509Ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago to 24 hours from now, so a service kept running longer than a day
  // would present an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* issuer = issuerCert != nullptr ? issuerCert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  if (isCa) {
    addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // "hash" is taken from the public key, so the key must already be set.
  addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all fields and extensions set above.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

std::string toPem(X509* cert) {
  std::unique_ptr<BIO, ossl::Deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, which is freed on return, so it is copied out.
  return std::string(data, static_cast<std::size_t>(len));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Empty parts are kept: "/v1/account" gives "", "v1", "account", and a trailing slash adds another
// "", so it counts as a different path.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// "/v1/sessions/{id}/cancel" against "/v1/sessions/7/cancel" yields id = "7". An empty result
// still means a match, for a pattern without names; nullopt means none.
std::optional<PathParams> matchPattern(const std::string& pattern, const std::string& path) {
  const std::vector<std::string> want = segments(pattern);
  const std::vector<std::string> have = segments(path);
  if (want.size() != have.size()) return std::nullopt;
  PathParams params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string& w = want[i];
    // The size test leaves "{}" a literal, as it has no name to store under.
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (have[i].empty()) return std::nullopt;
      params[w.substr(1, w.size() - 2)] = have[i];
    } else if (w != have[i]) {
      return std::nullopt;
    }
  }
  return params;
}

}  // namespace

FakeService::FakeService() {
  ossl::PKey caKey = newP256Key();
  ossl::X509Ptr caCert = makeCert(caKey.get(), "QELA test CA", nullptr, caKey.get(), 1, true);
  ossl::PKey serverKey = newP256Key();
  ossl::X509Ptr serverCert =
      makeCert(serverKey.get(), "127.0.0.1", caCert.get(), caKey.get(), 2, false);
  m_caPem = toPem(caCert.get());

  m_server = std::make_unique<httplib::SSLServer>(serverCert.get(), serverKey.get());
  check(m_server->is_valid(), "TLS server setup");
  // As production servers answer: a reply's header and body go out as two TLS records, and with
  // Nagle on the body waits for the client's delayed ACK, 40 ms a request. One connection serves
  // many requests, not five, so a batch does not pay a handshake every fifth call.
  m_server->set_tcp_nodelay(true);
  m_server->set_keep_alive_max_count(1000);
  auto route = [this](const std::string& method) {
    // The method is captured by copy, since the server keeps this handler after the string passed
    // in is gone.
    return [this, method](const httplib::Request& req, httplib::Response& res) {
      handle(method, &req, &res);
    };
  };
  const std::string any = R"(/.*)";
  m_server->Get(any, route("GET"));
  m_server->Post(any, route("POST"));
  m_server->Put(any, route("PUT"));
  m_server->Patch(any, route("PATCH"));
  m_server->Delete(any, route("DELETE"));
  // Binding before the thread starts makes the port known here, and a failed bind throws while
  // there is no thread to join.
  m_port = m_server->bind_to_any_port("127.0.0.1");
  check(m_port > 0, "bind");
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // stop() is only safe once the accept loop runs.
  while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() { stop(); }

std::string FakeService::baseUrl() const { return "https://127.0.0.1:" + std::to_string(m_port); }

void FakeService::script(const std::string& method, const std::string& path,
                         std::vector<ScriptedReply> replies) {
  std::lock_guard lock(m_mutex);
  // An empty list acts as no script, so the request goes on to the routes. Resetting the counter
  // makes a new script start at its first reply.
  m_scripts[{method, path}] = std::move(replies);
  m_served[{method, path}] = 0;
}

void FakeService::route(const std::string& method, const std::string& pattern,
                        RouteHandler handler) {
  std::lock_guard lock(m_mutex);
  auto same = std::find_if(m_routes.begin(), m_routes.end(), [&](const Route& r) {
    return r.method == method && r.pattern == pattern;
  });
  // The replacement is appended, not put in the old place, so it also becomes the newest route and
  // wins over others that match.
  if (same != m_routes.end()) m_routes.erase(same);
  m_routes.push_back(Route{method, pattern, std::move(handler)});
}

void FakeService::setRouteGate(RouteGate gate) {
  std::lock_guard lock(m_mutex);
  m_gate = std::move(gate);
}

std::vector<LoggedRequest> FakeService::unscriptedRequests() const {
  std::lock_guard lock(m_mutex);
  return m_unscripted;
}

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(m_mutex);
  return m_log;
}

std::size_t FakeService::requestCount(const std::string& path) const {
  std::lock_guard lock(m_mutex);
  // Counts the path under every method; the query is not part of it.
  return static_cast<std::size_t>(std::count_if(
      m_log.begin(), m_log.end(), [&](const LoggedRequest& r) { return r.path == path; }));
}

void FakeService::clearLog() {
  // Only the logs are emptied; scripts keep their position.
  std::lock_guard lock(m_mutex);
  m_log.clear();
  m_unscripted.clear();
}

void FakeService::stop() {
  {
    std::lock_guard lock(m_mutex);
    // A repeated call, such as the destructor's after an explicit stop(), finds the thread already
    // joined and returns.
    if (m_stopping && !m_thread.joinable()) return;
    // Set under the mutex so that a waiting reply cannot miss it between its check and its wait.
    // The lock is released before the join, because requests in progress need it to finish.
    m_stopping = true;
  }
  m_released.notify_all();
  if (m_server) m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

void FakeService::handle(const std::string& method, const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  LoggedRequest logged;
  logged.method = method;
  logged.path = req.path;
  logged.body = req.body;
  const auto q = req.target.find('?');
  if (q != std::string::npos) logged.query = req.target.substr(q + 1);
  logged.params.insert(req.params.begin(), req.params.end());
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they say nothing about what the client sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    // Of several headers with the same name, the last one read is kept.
    logged.headers[lower(k)] = v;
  }

  ScriptedReply reply;
  RouteHandler handler;
  RouteGate gate;
  PathParams params;
  {
    std::lock_guard lock(m_mutex);
    // Logged before any answer, so a test can see a request whose reply is still held back, and a
    // handler finds its own request in the log.
    m_log.push_back(logged);
    auto it = m_scripts.find({method, req.path});
    if (it != m_scripts.end() && !it->second.empty()) {
      std::size_t& served = m_served[{method, req.path}];
      // With two replies, the counts 0, 1, 2 pick the indexes 0, 1, 1.
      reply = it->second[std::min(served, it->second.size() - 1)];
      ++served;
    } else {
      // Searched from the back, so the newest matching route is taken. Handler and gate are
      // copied, which lets a test replace them while they run.
      for (auto r = m_routes.rbegin(); r != m_routes.rend() && !handler; ++r) {
        if (r->method != method) continue;
        if (auto matched = matchPattern(r->pattern, req.path)) {
          handler = r->handler;
          params = std::move(*matched);
        }
      }
      if (!handler) {
        reply = ScriptedReply::json(404, R"({"code":"NOT_SCRIPTED","message":"no script"})");
        m_unscripted.push_back(logged);
      } else {
        gate = m_gate;
      }
    }
  }
  // Outside the lock: a gate or handler may look at the log or change scripts.
  if (handler) {
    std::optional<ScriptedReply> refused = gate ? gate(logged) : std::nullopt;
    reply = refused ? std::move(*refused) : handler(logged, params);
  }
  if (reply.headerDelay.count() > 0) {
    std::unique_lock lock(m_mutex);
    // The wait gives up the mutex, so other requests proceed. stop() ends it early, and the reply
    // is then sent without the rest of the delay.
    m_released.wait_for(lock, reply.headerDelay, [this] { return m_stopping; });
  }

  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (!reply.stallBodyAfter && reply.body.empty()) {
    res.set_content(reply.body, reply.contentType);
    return;
  }
  if (!reply.stallBodyAfter) {
    // Given with its length, a body goes out as it is: set as content, httplib compresses every
    // reply with brotli at its highest quality for a client that accepts it, some 2 ms each.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    res.set_content_provider(
        body->size(), reply.contentType,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, length);
        });
    return;
  }
  // For a body of 10 bytes and a stall after 4, the headers announce 10, the first call sends 4
  // and the next one, at offset 4, waits. A limit at or above the body's size sends everything and
  // never stalls.
  const std::size_t sendFirst = std::min(*reply.stallBodyAfter, reply.body.size());
  auto body = std::make_shared<std::string>(reply.body);
  res.set_content_provider(
      body->size(), reply.contentType,
      [this, body, sendFirst, ends = reply.stallEnds](std::size_t offset, std::size_t,
                                                      httplib::DataSink& sink) {
        if (offset < sendFirst) {
          sink.write(body->data() + offset, sendFirst - offset);
          return true;
        }
        std::unique_lock lock(m_mutex);
        // Nothing signals a change in ends(), so it is asked about every 10 ms. It is called with
        // the mutex held and must not call service methods that lock it.
        while (!m_stopping && !(ends && ends())) {
          m_released.wait_for(lock, std::chrono::milliseconds(10));
        }
        // Returning false makes httplib give up the response, so the client gets fewer bytes than
        // announced.
        return false;
      });
}

}  // namespace qela::testing
