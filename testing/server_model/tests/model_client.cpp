#include "model_client.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace qela::testing {

std::string ModelReply::code() const {
  return body.is_object() && body.contains("code") && body.at("code").is_string()
             ? body.at("code").get<std::string>()
             : std::string();
}

ModelClient::ModelClient(const FakeService& service)
    : m_client(std::make_unique<httplib::SSLClient>("127.0.0.1", service.port())) {
  BIO* bio = BIO_new_mem_buf(service.caPem().data(), static_cast<int>(service.caPem().size()));
  X509* ca = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  X509_STORE* store = X509_STORE_new();
  // Adding the certificate takes a reference of its own, so ca is freed below whether or not this
  // succeeds. The OpenSSL free functions accept null, which spares a branch for each failed step.
  const bool added = ca != nullptr && store != nullptr && X509_STORE_add_cert(store, ca) == 1;
  X509_free(ca);
  if (!added) {
    X509_STORE_free(store);
    throw std::runtime_error("model client: the service's CA could not be read");
  }
  // The client's TLS context takes the store over.
  m_client->set_ca_cert_store(store);
  m_client->enable_server_certificate_verification(true);
}

// Defined here because the header only declares SSLClient, and the unique pointer needs the
// complete type to destroy it.
ModelClient::~ModelClient() = default;

ModelReply ModelClient::call(const std::string& method, const std::string& path,
                             const nlohmann::json& body, const std::string& token) {
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  const std::string text = body.is_null() ? std::string() : body.dump();
  httplib::Result result = [&] {
    if (method == "GET") return m_client->Get(path, headers);
    if (method == "POST") return m_client->Post(path, headers, text, "application/json");
    if (method == "PUT") return m_client->Put(path, headers, text, "application/json");
    if (method == "PATCH") return m_client->Patch(path, headers, text, "application/json");
    if (method == "DELETE") return m_client->Delete(path, headers, text, "application/json");
    throw std::invalid_argument("model client: no method " + method);
  }();
  if (!result) throw std::runtime_error("model client: no reply to " + method + " " + path);
  // A body that is not JSON becomes a discarded value instead of an exception, and code() then
  // answers "".
  return ModelReply{result->status, nlohmann::json::parse(result->body, nullptr, false)};
}

}  // namespace qela::testing
