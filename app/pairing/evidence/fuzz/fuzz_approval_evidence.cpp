// Fuzzes the phone's approval evidence. The first byte picks what the rest is:
//   0: any JSON text. A value the canonical writer accepts re-encodes to the same bytes, and the
//      reading of its canonical text keeps every number's kind (24 and 24.0 stay apart) and
//      value.
//   1..3: the evidence of one of three requests (decrypt, share, vault unlock), after a second
//      byte that sets up the pins store: nothing pinned, the evidence's own keys pinned, or its
//      nonce already spent. A refused evidence leaves the store exactly as it was; an accepted
//      one spends its nonce in one write and changes nothing else.
// The mutator keeps the evidence a JSON object with its members, changing one member's value,
// dropping one or giving one another type, where plain byte flips would only break the JSON.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_preferences.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/evidence/approval_evidence.h"
#include "qela/app/evidence/phone_key_pins.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace app = qela::app;
using app::Json;

namespace qela::app {
// The account scope as the services write it; their source would bring the whole network client
// into the fuzzer for these three lines.
QString accountScopeJson(const QString& baseUrl, const std::optional<std::string>& userId) {
  const Json scope = Json::array({baseUrl.toStdString(), userId ? Json(*userId) : Json(nullptr)});
  return QString::fromStdString(scope.dump());
}
}  // namespace qela::app

namespace {

// The requests the seeds were approved for (testing/fuzz-seeds/fuzz_approval_evidence/).
app::ApprovalExpectation expectation(std::uint8_t kind) {
  app::ApprovalExpectation e;
  e.fileId = "file-01";
  e.acceptableHashes = {std::string(64, 'a')};
  e.relyingNonce = "Nonce_0123456789abcdefghijklmnopqrstuvwxyzAB";
  e.sessionId = "sess-1";
  e.userId = "user-7";
  if (kind == 1) e.actionType = std::string(app::kFileDecrypt);
  if (kind == 2) {
    e.actionType = std::string(app::kShareGrant);
    e.share = app::ShareRequest{"kim@example.com", 24.0, std::nullopt};
  }
  if (kind == 3) {
    e.actionType = std::string(app::kVaultUnlock);
    e.fileId = "vault";
  }
  return e;
}

// Same kinds and values all the way down; nlohmann's == holds 24 and 24.0 equal. Integers are
// one kind: the reader keeps "-0" signed and "0" unsigned, both the integer zero.
bool sameValue(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !sameValue(*it, *other)) return false;
      }
      return true;
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameValue(a[i], b[i])) return false;
      }
      return true;
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      return a == b;
  }
}

void checkCanonical(const std::string& text) {
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  std::string canonical;
  try {
    canonical = app::canonicalJson(value);
  } catch (const std::invalid_argument&) {
    return;
  }
  const Json again = Json::parse(canonical, nullptr, false);
  if (again.is_discarded() || !sameValue(value, again)) std::abort();
  if (app::canonicalJson(again) != canonical) std::abort();
  for (const char c : canonical) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
}

std::string stringOr(const Json& evidence, const char* key) {
  const auto it = evidence.find(key);
  return it != evidence.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void checkEvidence(std::uint8_t kind, std::uint8_t setup, const std::string& text) {
  const Json parsed = Json::parse(text, nullptr, false);
  const Json* evidence = parsed.is_discarded() ? nullptr : &parsed;
  const app::ApprovalExpectation expected = expectation(kind);

  qela::platform::MemoryPreferences prefs;
  app::PhoneKeyPins pins(prefs, QStringLiteral("https://service.test"), expected.userId);
  if (setup % 3 == 1 && evidence != nullptr && evidence->is_object()) {
    const std::string pq = stringOr(*evidence, "pq_public_key");
    pins.pinPhoneKeys(stringOr(*evidence, "device_id"), stringOr(*evidence, "public_key"),
                      pq.empty() ? std::nullopt : std::optional<std::string>(pq));
  }
  if (setup % 3 == 2) pins.markNonceUsed(expected.relyingNonce);
  const int writesBefore = prefs.writes();
  std::vector<std::pair<std::string, std::optional<qela::platform::PreferenceValue>>> before;
  for (const std::string& key : prefs.keys()) before.emplace_back(key, prefs.get(key));
  const bool spentBefore = pins.isNonceUsed(expected.relyingNonce);

  bool accepted = false;
  try {
    (void)app::verifyApprovalEvidence(expected, evidence, pins);
    accepted = true;
  } catch (const app::ApprovalError& e) {
    const bool pin = e.code() == "PIN_REQUIRED";
    if (pin != e.confirmationCode().has_value() || pin != e.evidence().has_value()) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const std::runtime_error&) {
  } catch (const app::FormatError&) {
  }

  if (!accepted) {
    if (prefs.writes() != writesBefore || prefs.keys().size() != before.size()) std::abort();
    for (const auto& [key, value] : before) {
      if (prefs.get(key) != value) std::abort();
    }
    return;
  }
  if (spentBefore || prefs.writes() != writesBefore + 1) std::abort();
  if (!pins.isNonceUsed(expected.relyingNonce)) std::abort();
  for (const auto& [key, value] : before) {
    if (key != pins.noncesKey() && prefs.get(key) != value) std::abort();
  }
}

// Mutates one member of the evidence object in place of its bytes.
bool mutateMember(Json& evidence, unsigned int seed) {
  if (!evidence.is_object() || evidence.empty()) return false;
  auto it = evidence.begin();
  std::advance(it, static_cast<std::ptrdiff_t>((seed >> 3) % evidence.size()));
  switch ((seed >> 11) % 6) {
    case 0:
      evidence.erase(it);
      return true;
    case 1:
      *it = nullptr;
      return true;
    case 2:
      *it = it->is_number_integer() ? Json(it->get<double>()) : Json(2);
      return true;
    case 3:
      if (it->is_string())
        *it = Json::array({*it});
      else
        *it = it->dump();
      return true;
    default: {
      std::string text = it->is_string() ? it->get<std::string>() : it->dump();
      const std::size_t length = text.size();
      text.resize(length + 32);
      text.resize(
          LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(text.data()), length, text.size()));
      if (it->is_string()) {
        *it = text;
      } else {
        Json value = Json::parse(text, nullptr, false);
        if (value.is_discarded()) return false;
        *it = std::move(value);
      }
      return true;
    }
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  if (size < 2 || data[0] % 4 == 0 || seed % 8 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  Json evidence = Json::parse(data + 2, data + size, nullptr, false);
  if (evidence.is_discarded() || !mutateMember(evidence, seed)) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  std::string out = evidence.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (out.size() + 2 > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data + 2, out.data(), out.size());
  return out.size() + 2;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t kind = data[0] % 4;
  if (kind == 0) {
    checkCanonical(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  if (size < 2) return 0;
  checkEvidence(kind, data[1], std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  return 0;
}
