#pragma once
// The checks every reply of the file channel and of the service's security endpoints passes
// before it is used, and the request function of those endpoints. Replies of the service are
// read with their members in the order they came, so a receipt handed on is the receipt as
// received. Failures are FormatError (a reply of the wrong form) or ApiError.

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>
#include <string>

#include "qela/app/services/api_client.h"
#include "qela/channels/channel_value.h"

namespace qela::app {

inline constexpr std::size_t kScrReplyLimit = 65536;
inline constexpr std::size_t kScrReceiptLimit = 65536;

// The value must be a map ("보안 응답 형식이 다릅니다." otherwise).
const channels::ChannelMap& requireMap(const channels::ChannelValue* value);
const OrderedJson& requireMap(const OrderedJson* value);
// The member must be non-empty text.
std::string requireText(const channels::ChannelMap& map, std::string_view key);
std::string requireText(const OrderedJson& object, std::string_view key);
// The member of a JSON object, or none.
const OrderedJson* memberOf(const OrderedJson& object, std::string_view key);

// A reply of the security endpoints as one JSON object. SCR_AUTH_REQUIRED without a valid
// device-key access; INVALID_RESPONSE for a reply that is not one object; errors of request()
// pass through. `timeout` replaces the 8 s wait for the response where a call needs longer.
QCoro::Task<OrderedJson> scrRequest(
    ApiClient& api, QString method, QString path, std::optional<OrderedJson> body,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// "/v1/security/actions/" + id + suffix; INVALID_REQUEST for an id that is not an identifier.
QString securityActionPath(const QString& id, const QString& suffix = {});

// The reply when it belongs to the request: its id and hash (hash in lower-case hex), a text
// status, an integer expiry and an evidence object; INVALID_RESPONSE otherwise.
const OrderedJson& checkActionReply(const OrderedJson& reply, const std::string& requestId,
                                    const std::string& requestHash);

// The host's signed action {payload_bytes, signature}, both text, nothing else, 1 to 65536 bytes
// of UTF-8 JSON; a format error with no message otherwise.
OrderedJson decodeSignedAction(const channels::ChannelBytes& bytes);
// The compact JSON text of a receipt object in its own member order, 1 to 65536 bytes.
channels::ChannelBytes receiptJsonBytes(const OrderedJson* value);
// The approval nonce of an approval receipt: payload_bytes (base64url, padding optional, UTF-8
// JSON) -> core -> approval_nonce, 43 base64url characters.
std::string approvalNonceOf(const OrderedJson& approval);

// The member of a channel map, or none.
const channels::ChannelValue* memberOf(const channels::ChannelMap& map, std::string_view key);
// The member is the boolean true (or false); anything else, absence included, is neither.
bool isTrueMember(const channels::ChannelMap& map, std::string_view key);
bool isFalseMember(const channels::ChannelMap& map, std::string_view key);

bool isBase64UrlNonce(const std::string& text);
bool isRequestHash(const std::string& text);
// The integer value of a JSON number that is an integer as written (1, not 1.0 or "1").
std::optional<std::int64_t> jsonInteger(const OrderedJson* value);
std::optional<std::int64_t> channelInteger(const channels::ChannelMap& map, std::string_view key);

}  // namespace qela::app
