/*
 * Checks the shape of channel call arguments and converts between channel values and JSON values.
 * hasExactKeys settles which keys are present; the typed getters then fetch a member, with nullptr
 * standing for both a missing key and a value of another kind. Outgoing, jsonToEncodable maps a
 * parsed document as it is, while resultToEncodable also turns signed actions from text into bytes
 * and can fail. Incoming, encodableToJson takes strings, non-negative integers and maps of one
 * fixed size. The functions keep no state between calls.
 */
#include "qela/host/channels/channel_arguments.h"

#include "qela/base64url.h"

namespace qela::host {

using channels::ChannelBytes;
using channels::ChannelList;
using channels::ChannelMap;
using channels::ChannelValue;

namespace {

constexpr std::size_t kTargetMembers = 5;

}  // namespace

// Equal sizes plus every name found rules out extra keys, provided the listed names are distinct:
// a map {a, b} against the names a, c passes the size check and fails on c. A null argument counts
// as having no keys, so it matches an empty list and nothing else.
bool hasExactKeys(const ChannelValue& arguments, std::initializer_list<std::string_view> names) {
  const ChannelMap* map = arguments.asMap();
  if (map == nullptr) return names.size() == 0 && arguments.isNull();
  if (map->size() != names.size()) return false;
  for (const std::string_view name : names) {
    if (map->find(name) == map->end()) return false;
  }
  return true;
}

const ChannelValue* argumentOf(const ChannelValue& arguments, std::string_view name) {
  return arguments.find(name);
}

const ChannelBytes* bytesArgumentOf(const ChannelValue& arguments, std::string_view name) {
  const ChannelValue* v = argumentOf(arguments, name);
  return v == nullptr ? nullptr : v->asBytes();
}

const std::string* stringArgumentOf(const ChannelValue& arguments, std::string_view name) {
  const ChannelValue* v = argumentOf(arguments, name);
  return v == nullptr ? nullptr : v->asString();
}

ChannelValue jsonToEncodable(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::Null:
      return ChannelValue();
    case JsonKind::Bool:
      return ChannelValue(value.boolValue);
    case JsonKind::Int:
      // Parsed integers stay below 2^53, so they fit the signed 64-bit kind.
      return ChannelValue(static_cast<std::int64_t>(value.intValue));
    case JsonKind::String:
      return ChannelValue(value.stringValue);
    case JsonKind::Object: {
      ChannelMap map;
      for (const auto& [key, member] : value.objectValue) map.emplace(key, jsonToEncodable(member));
      return ChannelValue(std::move(map));
    }
    case JsonKind::Array: {
      ChannelList list;
      list.reserve(value.arrayValue.size());
      for (const auto& element : value.arrayValue) list.push_back(jsonToEncodable(element));
      return ChannelValue(std::move(list));
    }
  }
  return ChannelValue();
}

std::optional<ChannelValue> resultToEncodable(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::Null:
    case JsonKind::Bool:
    case JsonKind::Int:
    case JsonKind::String:
      return jsonToEncodable(value);
    case JsonKind::Object: {
      ChannelMap map;
      for (const auto& [key, member] : value.objectValue) {
        // The member is renamed as well as decoded, at whatever depth it occurs. Text that does
        // not decode within kSignedActionMax fails the whole result, because each enclosing call
        // passes the empty optional up.
        if (key == "signedActionBase64") {
          if (member.kind != JsonKind::String) return std::nullopt;
          auto bytes = decodeBase64Url(member.stringValue, kSignedActionMax);
          if (!bytes) return std::nullopt;
          map.insert_or_assign("signedAction", ChannelValue(std::move(*bytes)));
          continue;
        }
        auto converted = resultToEncodable(member);
        if (!converted) return std::nullopt;
        map.insert_or_assign(key, std::move(*converted));
      }
      return ChannelValue(std::move(map));
    }
    case JsonKind::Array: {
      ChannelList list;
      list.reserve(value.arrayValue.size());
      for (const auto& element : value.arrayValue) {
        auto converted = resultToEncodable(element);
        if (!converted) return std::nullopt;
        list.push_back(std::move(*converted));
      }
      return ChannelValue(std::move(list));
    }
  }
  return std::nullopt;
}

std::optional<JsonValue> encodableToJson(const ChannelValue& value) {
  JsonValue out;
  if (const std::string* s = value.asString()) {
    out.kind = JsonKind::String;
    out.stringValue = *s;
    return out;
  }
  if (value.kind() == ChannelValue::Kind::int32 || value.kind() == ChannelValue::Kind::int64) {
    const std::int64_t i = *value.asInteger();
    // JSON integers are held unsigned here, so -1 is refused before the cast could turn it into
    // 2^64 - 1.
    if (i < 0) return std::nullopt;
    out.kind = JsonKind::Int;
    out.intValue = static_cast<std::uint64_t>(i);
    return out;
  }
  if (const ChannelMap* map = value.asMap()) {
    // Only the number of members is checked, not their names. The recursion applies the same count
    // to a map nested inside this one.
    if (map->size() != kTargetMembers) return std::nullopt;
    out.kind = JsonKind::Object;
    for (const auto& [key, member] : *map) {
      auto converted = encodableToJson(member);
      if (!converted) return std::nullopt;
      out.objectValue.emplace(key, std::move(*converted));
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace qela::host
