#pragma once
// A plain HTTPS client of the model's service for its own tests: one request at a time, the
// service's test CA its only trust anchor, the reply's status and JSON body.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "qela/testing/fake_service.h"

namespace httplib {
class SSLClient;
}

namespace qela::testing {

struct ModelReply {
  int status = 0;
  nlohmann::json body;  // discarded when not JSON
  // The service's error code, "" for a reply without one.
  std::string code() const;
};

class ModelClient {
 public:
  explicit ModelClient(const FakeService& service);
  ~ModelClient();

  // Sends the body (none when null) with the bearer token (none when empty).
  ModelReply call(const std::string& method, const std::string& path,
                  const nlohmann::json& body = nullptr, const std::string& token = {});

 private:
  std::unique_ptr<httplib::SSLClient> m_client;
};

}  // namespace qela::testing
