#pragma once
// Argument checks and value conversions shared by the host's channel handlers. Calls carry
// codec values; operations take and give JSON text. Key sets are exact: a method accepts its
// listed keys and nothing else.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "qela/channels/channel_value.h"
#include "qela/host/json/json_value.h"

namespace qela::host {

// Largest signed action a result may carry.
inline constexpr std::size_t kSignedActionMax = 65536;

// With a map: exactly these string keys, no more, no fewer. Without a map: true only for an
// empty list and an absent (null) argument. So a method without arguments accepts null and
// the empty map.
bool hasExactKeys(const channels::ChannelValue& arguments,
                  std::initializer_list<std::string_view> names);

// The map's value under that key; none without a map or key.
const channels::ChannelValue* argumentOf(const channels::ChannelValue& arguments,
                                         std::string_view name);
// As argumentOf, only when the value is a byte array, or a string.
const channels::ChannelBytes* bytesArgumentOf(const channels::ChannelValue& arguments,
                                              std::string_view name);
const std::string* stringArgumentOf(const channels::ChannelValue& arguments, std::string_view name);

// JSON to codec values; integers always become the 64-bit kind.
channels::ChannelValue jsonToEncodable(const JsonValue& value);
// As jsonToEncodable, but a member "signedActionBase64" (at any depth) is delivered as bytes
// under "signedAction". A member of that name that is not strict unpadded base64url text of
// at most 65536 bytes makes the whole conversion fail: a caller must never see a success in
// which the signed action silently went missing.
std::optional<channels::ChannelValue> resultToEncodable(const JsonValue& value);
// A string, a non-negative integer, or a map of exactly five string-keyed members that convert
// by the same rules (the shape of a FileTarget); anything else fails.
std::optional<JsonValue> encodableToJson(const channels::ChannelValue& value);

}  // namespace qela::host
