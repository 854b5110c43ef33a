#pragma once
// The service's password-vault items as a small stateful store on the fake service's routes:
// GET lists them, PUT stores one only for the version it holds (0 for an id it does not hold;
// anything else is 409 VERSION_CONFLICT) and raises the version, DELETE removes one. A test can
// have the n-th PUT from now refused with a reply of its choosing, and plays another device by
// changing an item behind the page's back. The consume reply of a vault unlock is every item's
// sealed item key.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qela/app/services/api_client.h"
#include "qela/testing/fake_service.h"

namespace qela::app {

inline constexpr char kVersionConflict[] =
    R"({"code":"VERSION_CONFLICT","message":"다른 기기에서 먼저 바뀐 항목입니다."})";
inline constexpr char kWorkLocked[] =
    R"({"code":"WORK_LOCKED","message":"작업 잠금이 켜져 있습니다."})";

class VaultItemStore {
 public:
  // Serves the item routes of `service` from now on.
  void serve(qela::testing::FakeService& service) {
    service.route("GET", "/v1/password-vault/items",
                  [this](const qela::testing::LoggedRequest&, const qela::testing::PathParams&) {
                    return qela::testing::ScriptedReply::json(200, Json{{"items", list()}}.dump());
                  });
    service.route("PUT", "/v1/password-vault/items/{id}",
                  [this](const qela::testing::LoggedRequest& r,
                         const qela::testing::PathParams& p) { return put(p.at("id"), r.body); });
    service.route("DELETE", "/v1/password-vault/items/{id}",
                  [this](const qela::testing::LoggedRequest&, const qela::testing::PathParams& p) {
                    erase(p.at("id"));
                    return qela::testing::ScriptedReply::json(200, "{}");
                  });
  }

  // The n-th PUT from now (1 is the next one) is answered with `reply` and stores nothing.
  void refusePut(int n, qela::testing::ScriptedReply reply) {
    std::lock_guard lock(m_mutex);
    m_refusals[m_puts + n] = std::move(reply);
  }
  // Every PUT is refused with `reply` until stopRefusing.
  void refuseEveryPut(qela::testing::ScriptedReply reply) {
    std::lock_guard lock(m_mutex);
    m_refuseAll = std::move(reply);
  }
  void stopRefusing() {
    std::lock_guard lock(m_mutex);
    m_refuseAll.reset();
    m_refusals.clear();
  }
  int putCount() const {
    std::lock_guard lock(m_mutex);
    return m_puts;
  }

  // Puts a record as the service keeps it ({meta, secret, dek, version}).
  void seed(const std::string& id, Json record) {
    std::lock_guard lock(m_mutex);
    record["id"] = id;
    for (Json& r : m_items) {
      if (r["id"] == id) {
        r = std::move(record);
        return;
      }
    }
    m_items.push_back(std::move(record));
  }
  // Another device stored the item again: its version moves on.
  void bumpVersion(const std::string& id) {
    std::lock_guard lock(m_mutex);
    for (Json& r : m_items) {
      if (r["id"] == id) r["version"] = r["version"].get<int>() + 1;
    }
  }

  Json list() const {
    std::lock_guard lock(m_mutex);
    Json items = Json::array();
    for (const Json& r : m_items) {
      items.push_back({{"id", r["id"]},
                       {"meta", r["meta"]},
                       {"secret", r["secret"]},
                       {"version", r["version"]}});
    }
    return items;
  }
  Json release() const {
    std::lock_guard lock(m_mutex);
    Json items = Json::array();
    for (const Json& r : m_items) items.push_back({{"id", r["id"]}, {"dek", r["dek"]}});
    return Json{{"items", items}};
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    for (const Json& r : m_items) ids.push_back(r["id"]);
    return ids;
  }
  std::optional<Json> find(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    for (const Json& r : m_items) {
      if (r["id"] == id) return r;
    }
    return std::nullopt;
  }
  void erase(const std::string& id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_items, [&](const Json& r) { return r["id"] == id; });
  }

 private:
  qela::testing::ScriptedReply put(const std::string& id, const std::string& body) {
    std::lock_guard lock(m_mutex);
    const int n = ++m_puts;
    if (m_refuseAll) return *m_refuseAll;
    if (const auto refusal = m_refusals.find(n); refusal != m_refusals.end()) {
      return refusal->second;
    }
    Json record = Json::parse(body);
    Json* stored = nullptr;
    for (Json& r : m_items) {
      if (r["id"] == id) stored = &r;
    }
    const int held = stored != nullptr ? (*stored)["version"].get<int>() : 0;
    if (!record["version"].is_number_integer() || record["version"].get<int>() != held) {
      return qela::testing::ScriptedReply::json(409, kVersionConflict);
    }
    record["id"] = id;
    record["version"] = held + 1;
    if (stored != nullptr) {
      *stored = std::move(record);
    } else {
      m_items.push_back(std::move(record));
    }
    return qela::testing::ScriptedReply::json(200, "{}");
  }

  mutable std::mutex m_mutex;
  std::vector<Json> m_items;
  int m_puts = 0;
  std::map<int, qela::testing::ScriptedReply> m_refusals;
  std::optional<qela::testing::ScriptedReply> m_refuseAll;
};

}  // namespace qela::app
