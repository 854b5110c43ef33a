#pragma once
// The service calls of sharing a protected file, and the share code's generator. Every call goes
// through ApiClient::request; an id goes into a request path only once it has the form of an
// identifier (ApiError INVALID_REQUEST before anything is sent), and every reply must have the
// form named below (ApiError INVALID_RESPONSE otherwise).

#include <qcoro/qcorotask.h>

#include <QString>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "qela/app/services/api_client.h"

namespace qela::app {

// The length of a generated share code and its alphabet: A-Z without I and O, a-z without l and
// o, 2-9, in that order (56 characters).
inline constexpr int kShareCodeLength = 10;
inline constexpr const char kShareCodeAlphabet[] =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";

// Does nothing unless `requireShare`; then GET /v1/capabilities, and a `share` member that is
// exactly false throws ApiError FEATURE_DISABLED. Errors of the request reach the caller.
QCoro::Task<> requireSharingEnabled(ApiClient& api, bool requireShare);
// GET /v1/files/{id}/shares: the grants of a file, a JSON array of objects.
QCoro::Task<Json> listShareGrants(ApiClient& api, QString fileId);
// DELETE /v1/shares/{share_id}; the reply is not read.
QCoro::Task<> revokeShare(ApiClient& api, QString shareId);
// POST /v1/sessions/{id}/share {terminal_id, wrapped_dek}: the reply, a JSON object.
QCoro::Task<Json> postShareKey(ApiClient& api, QString sessionId, std::string wrappedKey);

// A new code of kShareCodeLength characters drawn uniformly from kShareCodeAlphabet with the
// secure random source (rejection sampling, no modulo bias).
QString generateShareCode();
// The same draw from any source of random bytes, for a test of its distribution.
QString generateShareCode(const std::function<void(std::span<std::uint8_t>)>& randomBytes);

// "유효", "취소됨", "만료", "횟수 소진" for the four known statuses; another code unchanged.
QString shareStatusLabel(const QString& status);

}  // namespace qela::app
