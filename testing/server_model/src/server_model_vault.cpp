// The password vault's items as the model keeps them, per account: the list, a store that
// names the version it read (a stale one is a conflict, as when another PC saved first), a
// delete, and the release of every item's sealed key to a consumed vault unlock.

#include <algorithm>
#include <utility>

#include "qela/testing/server_model.h"
#include "server_model_state.h"
#include "server_model_text.h"

namespace qela::testing {

namespace {

using Json = nlohmann::json;

// Given when the version a PUT names is not the one stored now; the stored item stays as it was.
ScriptedReply versionConflict() {
  return errorReply(409, "VERSION_CONFLICT",
                    "다른 기기에서 먼저 바뀐 항목입니다. 목록을 다시 불러온 뒤 저장해 주세요.");
}

}  // namespace

// Takes no lock itself: the caller must already hold the mutex, which cannot be locked twice by
// one thread. An account without items gets an empty array, and the lookup leaves an empty list
// for it in the map.
Json ServerModel::State::vaultReleaseReply(const Session& session) {
  Json items = Json::array();
  for (const VaultItemRecord& item : vaultItems[session.userId]) {
    items.push_back(Json{{"id", item.id}, {"dek", item.dek}});
  }
  return Json{{"ok", true}, {"items", items}};
}

void ServerModel::routeVault(FakeService& service) {
  const std::shared_ptr<State> state = m_state;
  using namespace server_paths;

  service.route("GET", kVaultItems, [state](const LoggedRequest& request, const PathParams&) {
    std::lock_guard lock(state->mutex);
    Json items = Json::array();
    // The listing leaves out each item's dek, which vaultReleaseReply hands out instead.
    for (const VaultItemRecord& item : state->vaultItems[state->accountOf(request).userId]) {
      items.push_back(Json{{"id", item.id},
                           {"meta", item.meta},
                           {"secret", item.secret},
                           {"version", item.version}});
    }
    return jsonReply(200, Json{{"items", items}});
  });

  service.route("PUT", kVaultItem, [state](const LoggedRequest& request, const PathParams& params) {
    // With exceptions turned off, a malformed body parses to a discarded value. That is no object,
    // so the first hasText below fails and the reply is 400.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!hasText(body, "meta") || !hasText(body, "secret") || !hasText(body, "dek") ||
        !body.contains("version") || !body.at("version").is_number_integer() ||
        !body.contains("device_id") ||
        !(body.at("device_id").is_string() || body.at("device_id").is_null())) {
      return errorReply(400, "INVALID_INPUT",
                        "device_id, meta, secret, dek and version are required");
    }
    // Taken after the checks, which touch only the request, and held from the version comparison
    // to the write, so two stores naming the same version cannot both succeed.
    std::lock_guard lock(state->mutex);
    const std::string user = state->accountOf(request).userId;
    // Refused before the account's items are looked up, so a closed work lock leaves the vault
    // untouched.
    if (state->workLocked(user)) return workLockedReply();
    std::vector<VaultItemRecord>& items = state->vaultItems[user];
    const std::string& id = params.at("id");
    const std::int64_t version = body.at("version").get<std::int64_t>();
    // A missing item counts as version 0. With version 3 stored, a PUT naming 3 succeeds and
    // stores 4, while one naming 2 or 0 is a conflict; for a new id only 0 is accepted, and it is
    // stored as 1.
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const VaultItemRecord& item) { return item.id == id; });
    // A new item is stored from version 0; an existing one only from the version stored now.
    if (version != (it == items.end() ? 0 : it->version)) return versionConflict();
    if (it == items.end()) {
      // Inserting can move the vector's elements, so the iterator is taken anew from insert's
      // result.
      it = items.insert(items.end(), VaultItemRecord());
      it->id = id;
    }
    it->meta = body.at("meta").get<std::string>();
    it->secret = body.at("secret").get<std::string>();
    it->dek = body.at("dek").get<std::string>();
    it->version = version + 1;
    it->deviceId = body.at("device_id");
    return jsonReply(200, Json{{"ok", true}, {"version", it->version}});
  });

  service.route(
      "DELETE", kVaultItem, [state](const LoggedRequest& request, const PathParams& params) {
        std::lock_guard lock(state->mutex);
        // The count of erased items tells a real delete from an unknown id. No version is compared
        // here, so a delete succeeds whichever version the caller last read.
        const auto removed =
            std::erase_if(state->vaultItems[state->accountOf(request).userId],
                          [&](const VaultItemRecord& item) { return item.id == params.at("id"); });
        if (removed == 0) {
          return errorReply(404, "ITEM_NOT_FOUND", "보관함에 없는 항목입니다.");
        }
        return jsonReply(200, Json{{"ok", true}});
      });
}

std::vector<ServerModel::VaultItemRecord> ServerModel::vaultItems(const std::string& userId) const {
  std::lock_guard lock(m_state->mutex);
  // Looks the account up without adding it, and returns a copy that stays valid after the mutex is
  // released.
  const auto it = m_state->vaultItems.find(userId);
  return it == m_state->vaultItems.end() ? std::vector<VaultItemRecord>() : it->second;
}

}  // namespace qela::testing
