#include "json_api.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "canonical.h"
#include "crypto.h"

namespace qela::scr {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Handler = ScrResult<Bytes> (*)(const JsonValue& request);

// A member the operation reads as text but that holds another kind counts as the empty text,
// which the operation's own checks then refuse.
std::string_view textMember(const JsonValue& request, std::string_view key) {
  const JsonValue* v = request.member(key);
  return v != nullptr && v->isString() ? std::string_view(v->asString()) : std::string_view();
}

ScrResult<Bytes> singleMemberResult(std::string key, JsonValue value) {
  JsonValue::Object members;
  members.emplace_back(std::move(key), std::move(value));
  QELA_TRY_ASSIGN(object, JsonValue::object(std::move(members)));
  Bytes out;
  appendCanonical(out, object);
  return out;
}

ScrResult<Bytes> runCanonical(const JsonValue& request) {
  Bytes text;
  appendCanonical(text, *request.member("value"));
  return singleMemberResult("bytes", JsonValue::string(encode64(text)));
}

ScrResult<Bytes> runDomain(const JsonValue& request) {
  QELA_TRY_ASSIGN(framed, domainOfValue(textMember(request, "tag"), *request.member("value")));
  return singleMemberResult("bytes", JsonValue::string(encode64(framed)));
}

ScrResult<Bytes> runHash(const JsonValue& request) {
  QELA_TRY_ASSIGN(framed, domainOfValue(textMember(request, "tag"), *request.member("value")));
  return singleMemberResult("hash", JsonValue::string(hash(framed)));
}

struct Operation {
  std::string_view op;
  std::span<const std::string_view> keys;
  Handler run;
};

constexpr std::string_view kValueKeys[] = {"op", "value"};
constexpr std::string_view kTaggedValueKeys[] = {"op", "tag", "value"};

constexpr Operation kOperations[] = {
    {"canonical", kValueKeys, runCanonical},
    {"domain", kTaggedValueKeys, runDomain},
    {"hash", kTaggedValueKeys, runHash},
};

}  // namespace

ScrResult<Bytes> jsonOperation(std::span<const std::uint8_t> request) {
  QELA_TRY_ASSIGN(value, decodeJSON(request));
  const JsonValue* op = value.member("op");
  if (op == nullptr || !op->isString()) return Err{errInput};
  const auto* operation = std::find_if(std::begin(kOperations), std::end(kOperations),
                                       [op](const Operation& o) { return o.op == op->asString(); });
  if (operation == std::end(kOperations)) return Err{errInput};
  if (!value.hasExactKeys(operation->keys)) return Err{errInput};
  return operation->run(value);
}

}  // namespace qela::scr
