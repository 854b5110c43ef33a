/*
 * Answers one JSON request with one canonical JSON object. jsonOperation decodes the bytes, looks
 * up "op" in kOperations, demands that row's exact key set and only then calls the row's handler.
 * The handlers rely on this order: some dereference request.member(...) with no null test, so they
 * must be reached through the table with a key list that names those members. Binary values come
 * in through decode64 and go out through encode64, and a failed step ends the operation with its
 * error. Of the handlers, only the session ones use the registry.
 */
#include "json_api.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "canonical.h"
#include "crypto.h"
#include "hybrid.h"

namespace qela::scr {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Handler = ScrResult<Bytes> (*)(const JsonValue& request, SessionRegistry& sessions);

// A member the operation reads as text but that holds another kind counts as the empty text,
// which the operation's own checks then refuse.
std::string_view textMember(const JsonValue& request, std::string_view key) {
  // An absent key gives the empty text as well. The view owns nothing, so it must not be used
  // after the request is gone.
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

ScrResult<Bytes> okResult() { return singleMemberResult("ok", JsonValue::boolean(true)); }

ScrResult<Bytes> runCanonical(const JsonValue& request, SessionRegistry& /*sessions*/) {
  Bytes text;
  appendCanonical(text, *request.member("value"));
  // The canonical text goes out as base64url inside another object, so the caller gets its exact
  // bytes rather than a nested value to serialize again.
  return singleMemberResult("bytes", JsonValue::string(encode64(text)));
}

ScrResult<Bytes> runDomain(const JsonValue& request, SessionRegistry& /*sessions*/) {
  QELA_TRY_ASSIGN(framed, domainOfValue(textMember(request, "tag"), *request.member("value")));
  return singleMemberResult("bytes", JsonValue::string(encode64(framed)));
}

// Hashes the same framed bytes that runDomain returns for this tag and value, so a caller can use
// that operation to see what went into the hash.
ScrResult<Bytes> runHash(const JsonValue& request, SessionRegistry& /*sessions*/) {
  QELA_TRY_ASSIGN(framed, domainOfValue(textMember(request, "tag"), *request.member("value")));
  return singleMemberResult("hash", JsonValue::string(hash(framed)));
}

// A P-256 SPKI (it begins with 0x30) or a hybrid public key, whose point is its last 65 bytes.
ScrResult<Bytes> runSpki(const JsonValue& request, SessionRegistry& /*sessions*/) {
  // One length limit serves both encodings, because the first byte that tells them apart is known
  // only after decoding.
  QELA_TRY_ASSIGN(key, decode64(textMember(request, "spki"), kHybridPublicLen));
  Point point{};
  // The emptiness test keeps key[0] from being read out of bounds; an empty key would go on to
  // parseKEMPublic.
  if (!key.empty() && key[0] == 0x30) {
    QELA_TRY_ASSIGN(parsed, parseSPKI(key));
    point = parsed;
  } else {
    QELA_TRY_ASSIGN(parsed, parseKEMPublic(key));
    std::copy(parsed.point().begin(), parsed.point().end(), point.begin());
  }
  JsonValue::Object members;
  // The hash covers the whole decoded key, for a hybrid key also the bytes before the point, while
  // "sec1" carries the point alone.
  members.emplace_back("key_hash", JsonValue::string(hash(key)));
  members.emplace_back("sec1", JsonValue::string(encode64(point)));
  QELA_TRY_ASSIGN(object, JsonValue::object(std::move(members)));
  Bytes out;
  appendCanonical(out, object);
  return out;
}

ScrResult<Bytes> runVerify(const JsonValue& request, SessionRegistry& /*sessions*/) {
  QELA_TRY_ASSIGN(spki, decode64(textMember(request, "spki"), kSpkiMax));
  QELA_TRY_ASSIGN(message, decode64(textMember(request, "message"), kSignedMessageMax));
  QELA_TRY_ASSIGN(signature, decode64(textMember(request, "signature"), kSignatureLen));
  // A signature that does not verify leaves here as an error; the answer is never {"ok": false}.
  QELA_TRY(verify(spki, message, signature));
  return okResult();
}

ScrResult<Bytes> runDerToP1363(const JsonValue& request, SessionRegistry& /*sessions*/) {
  QELA_TRY_ASSIGN(der, decode64(textMember(request, "signature"), kDerSignatureMax));
  QELA_TRY_ASSIGN(signature, derToP1363(der));
  return singleMemberResult("signature", JsonValue::string(encode64(signature)));
}

// The longest lifetime a caller may ask for, in milliseconds: 30 seconds.
constexpr std::uint64_t kTtlMsMax = 30000;

ScrResult<Bytes> runSessionNew(const JsonValue& request, SessionRegistry& sessions) {
  const JsonValue& ttl = *request.member("ttl_ms");
  // The kind is tested first, so asUnsigned is called only on a number. 0 and 30001 are refused; 1
  // and 30000 pass. The upper bound also keeps the signed cast below from changing the value.
  if (!ttl.isNumber() || ttl.asUnsigned() < 1 || ttl.asUnsigned() > kTtlMsMax) {
    return Err{errInput};
  }
  const auto lifetime = std::chrono::milliseconds(static_cast<std::int64_t>(ttl.asUnsigned()));
  QELA_TRY_ASSIGN(created, sessions.create(textMember(request, "account"), lifetime));
  JsonValue::Object members;
  members.emplace_back("epk", JsonValue::string(encode64(created.publicBlob)));
  QELA_TRY_ASSIGN(expires, JsonValue::number(static_cast<std::uint64_t>(created.expiresUnixMs)));
  members.emplace_back("expires_ms", std::move(expires));
  members.emplace_back("handle", JsonValue::string(created.handle));
  QELA_TRY_ASSIGN(object, JsonValue::object(std::move(members)));
  Bytes out;
  appendCanonical(out, object);
  return out;
}

// Neither text is checked here: bind receives both as they came, and its refusal becomes the
// answer.
ScrResult<Bytes> runSessionBind(const JsonValue& request, SessionRegistry& sessions) {
  QELA_TRY(sessions.bind(textMember(request, "handle"), textMember(request, "request_hash")));
  return okResult();
}

ScrResult<Bytes> runSessionClear(const JsonValue& request, SessionRegistry& sessions) {
  QELA_TRY(sessions.clear(textMember(request, "account")));
  return okResult();
}

// Two lower-case hex digits for each handle byte; upper-case digits are refused. The length test
// is needed beside all_of, which is true for an empty text.
bool isHandleText(std::string_view text) {
  return text.size() == 2 * kHandleBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

ScrResult<Bytes> runSessionCancel(const JsonValue& request, SessionRegistry& sessions) {
  const std::string_view handle = textMember(request, "handle");
  if (!isHandleText(handle)) return Err{errInput};
  // Nothing is read back from cancel, so "ok" says that the handle was well formed and passed on,
  // not that a session with it existed.
  sessions.cancel(handle);
  return okResult();
}

// One row of the dispatch table. `keys` only views its list, so the list must live as long as the
// row, as the constexpr arrays below do.
struct Operation {
  std::string_view op;
  std::span<const std::string_view> keys;
  Handler run;
};

// Each list names "op" too, because hasExactKeys is asked about the whole request object.
constexpr std::string_view kValueKeys[] = {"op", "value"};
constexpr std::string_view kTaggedValueKeys[] = {"op", "tag", "value"};
constexpr std::string_view kSpkiKeys[] = {"op", "spki"};
constexpr std::string_view kSessionNewKeys[] = {"op", "account", "ttl_ms"};
constexpr std::string_view kSessionBindKeys[] = {"op", "handle", "request_hash"};
constexpr std::string_view kAccountKeys[] = {"op", "account"};
constexpr std::string_view kHandleKeys[] = {"op", "handle"};
constexpr std::string_view kVerifyKeys[] = {"op", "spki", "message", "signature"};
constexpr std::string_view kSignatureKeys[] = {"op", "signature"};

// A new operation needs a row here, and its key list must hold each member that its handler
// dereferences.
constexpr Operation kOperations[] = {
    {"canonical", kValueKeys, runCanonical},
    {"domain", kTaggedValueKeys, runDomain},
    {"hash", kTaggedValueKeys, runHash},
    {"spki", kSpkiKeys, runSpki},
    {"verify", kVerifyKeys, runVerify},
    {"der_to_p1363", kSignatureKeys, runDerToP1363},
    {"session_new", kSessionNewKeys, runSessionNew},
    {"session_bind", kSessionBindKeys, runSessionBind},
    {"session_clear", kAccountKeys, runSessionClear},
    {"session_cancel", kHandleKeys, runSessionCancel},
};

}  // namespace

ScrResult<Bytes> jsonOperation(std::span<const std::uint8_t> request, SessionRegistry& sessions) {
  QELA_TRY_ASSIGN(value, decodeJSON(request));
  const JsonValue* op = value.member("op");
  // Must come before the search, whose comparison reads op as a string.
  if (op == nullptr || !op->isString()) return Err{errInput};
  const auto* operation = std::find_if(std::begin(kOperations), std::end(kOperations),
                                       [op](const Operation& o) { return o.op == op->asString(); });
  if (operation == std::end(kOperations)) return Err{errInput};
  // An extra key is refused like a missing one: "spki" with a "tag" beside it gives errInput.
  if (!value.hasExactKeys(operation->keys)) return Err{errInput};
  return operation->run(value, sessions);
}

}  // namespace qela::scr
