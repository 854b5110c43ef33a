/*
 * Takes a frozen ceremony from the host through the service and the witness and back to the host,
 * tying every answer to the same operation id, account and original payload. resumeFrozenCeremony
 * checks the session, then runs resumeSteps, which does the exchange and throws Malformed for
 * material of the wrong form. After success the account reference is stored and the session tick
 * raised; after a failure cancelNativePairing clears the host and picks the error to throw. The
 * session generation noted at the start is compared again after each await in resumeSteps, so the
 * run cannot carry over into another session.
 */
#include "qela/app/ceremony/ceremony_resumption.h"

#include <QLoggingCategory>
#include <QStringDecoder>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "qela/app/services/api_error.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/services/text_form.h"
#include "qela/base64url.h"
#include "qela/hex.h"

// Defined outside the anonymous namespace because secure_link_screen.cpp declares and logs to the
// same category. Messages below warning level are off by default.
Q_LOGGING_CATEGORY(lcCeremony, "qela.app.ceremony", QtWarningMsg)

namespace qela::app {
namespace {

using channels::ChannelBytes;
using channels::ChannelMap;
using channels::ChannelValue;

constexpr std::size_t kOperationReplyLimit = 131072;
constexpr std::size_t kReplyLimit = 65536;
// A ceremony payload or frozen evidence larger than the operation reply cannot have come in it.
constexpr std::size_t kMaxDecoded = kOperationReplyLimit;

// A step whose material does not have the form it must have.
struct Malformed {};

// One row per purpose that can be resumed: path is where the finished submission is posted, and
// lock selects both the host's completion call and the check of its result. LOCKDOWN_CLEAR, for
// example, posts to /v1/security/lockdown/clear, completes through completeLockCeremony and must
// come back with locked false.
struct Purpose {
  std::string_view name;
  const char* path;
  bool lock;
};
constexpr std::array<Purpose, 4> kPurposes{{
    {"ENROLL", "/v1/security/enroll", false},
    {"TRANSITION", "/v1/security/transition", false},
    {"LOCKDOWN", "/v1/security/lockdown", true},
    {"LOCKDOWN_CLEAR", "/v1/security/lockdown/clear", true},
}};

ApiError malformedError() {
  return ApiError(
      QStringLiteral("INVALID_RESPONSE"),
      QStringLiteral("보존한 연결 검증 자료를 확인하지 못했습니다. 다시 시도해 주세요."));
}

ApiError pairRequired() {
  return ApiError(QStringLiteral("SCR_PAIR_REQUIRED"),
                  QStringLiteral("로그인과 이메일 확인을 먼저 완료해 주세요."));
}

// A missing key or a value that is not boolean reads as false. A status without frozen therefore
// ends the run, and one without auditPrepared makes the prepared audit go to the host.
bool isTrue(const ChannelMap& map, std::string_view key) {
  auto it = map.find(key);
  return it != map.end() && it->second.asBool() != nullptr && *it->second.asBool();
}

bool isNonce(const std::string& text) {
  static const TextForm kNonce(QStringLiteral("[A-Za-z0-9_-]{43}"));
  return kNonce.matches(text);
}

ChannelBytes bytesOf(std::string_view text) { return ChannelBytes(text.begin(), text.end()); }

// Strict UTF-8, then one JSON object, its members in their written order.
std::optional<OrderedJson> jsonObjectOf(std::string_view bytes) {
  // The decoded text is thrown away; only the error flag matters. Stateless makes a multi-byte
  // sequence cut off at the end an error, where a stateful decoder would wait for more input.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (decoder.hasError()) return std::nullopt;
  // With exceptions turned off, a syntax error gives a discarded value, so callers see nullopt for
  // bad JSON just as for bad UTF-8.
  OrderedJson value = OrderedJson::parse(bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The returned pointer refers to the string inside object and stays valid only while that object
// lives and the member is not changed. Null stands for both a missing member and one that is not a
// string.
const std::string* jsonText(const OrderedJson& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || !it->is_string() ? nullptr : it->get_ptr<const std::string*>();
}

// The generation remembered before the first native call: a sign-in, sign-out or renewal in
// between stops the resumption.
struct GenerationCheck {
  const ApiClient& api;
  std::uint64_t generation;
  void operator()() const {
    if (api.generation() != generation) {
      throw ApiError(QStringLiteral("SESSION_CHANGED"), msg::generationChanged());
    }
  }
};

// The account travels beside the host's result because the caller stores it only after the whole
// exchange has passed.
struct Resumed {
  ChannelMap result;
  std::string accountRef;
};

// Runs steps 5 to 17 and leaves the clean-up to the caller, so it may throw at any point.
// checkGeneration is taken by value, which keeps the remembered number in this coroutine's own
// frame across the awaits.
QCoro::Task<Resumed> resumeSteps(ApiClient& api, HostChannel& host, WitnessClient& witness,
                                 GenerationCheck checkGeneration) {
  // 5.
  ChannelMap status = co_await host.frozenCeremonyStatus();
  checkGeneration();
  if (!isTrue(status, "frozen")) {
    throw ApiError(QStringLiteral("SCR_NO_FROZEN_OPERATION"),
                   QStringLiteral("이 기기에 보존한 연결 요청이 없습니다."));
  }
  // 6.
  const std::string* originalText = channels::stringAt(status, "originalCeremony");
  if (originalText == nullptr) throw Malformed{};
  // The encoded text is kept, not just its decoded bytes: it is compared character for character
  // with the service's payload_bytes and sent to the witness as original_payload.
  const std::string originalCeremony = *originalText;
  const auto payloadBytes = decodeBase64UrlPaddingOptional(originalCeremony, kMaxDecoded);
  if (!payloadBytes) throw Malformed{};
  const std::optional<OrderedJson> ceremony = jsonObjectOf(
      std::string_view(reinterpret_cast<const char*>(payloadBytes->data()), payloadBytes->size()));
  if (!ceremony) throw Malformed{};
  // 7.
  const std::string* userId = jsonText(*ceremony, "user_id");
  const std::string* accountRef = jsonText(*ceremony, "account_ref");
  const std::string* operationId = jsonText(*ceremony, "operation_id");
  const std::string* statusAccount = channels::stringAt(status, "accountRef");
  const std::string* statusOperation = channels::stringAt(status, "operationId");
  const QString preferredUser = api.currentUserId();
  // Ties the payload to the session through the user id, and to the host's own status through the
  // account and operation ids. Each value must be present; two missing ones do not count as equal.
  if (userId == nullptr || preferredUser.isEmpty() || *userId != preferredUser.toStdString() ||
      accountRef == nullptr || !isLowerHex(*accountRef, 64) || statusAccount == nullptr ||
      *accountRef != *statusAccount || operationId == nullptr || statusOperation == nullptr ||
      *operationId != *statusOperation) {
    throw Malformed{};
  }
  // A session that knows no account yet passes here, unlike in the binding restore. A known
  // account must be the ceremony's.
  if (const std::optional<QString> current = api.currentAccountRef();
      current && *current != QString::fromStdString(*accountRef)) {
    throw Malformed{};
  }
  // 8.
  const std::string* purposeText = jsonText(*ceremony, "purpose");
  const Purpose* purpose = nullptr;
  // The names in the table differ, so at most one row matches. purpose points into that static
  // table and stays valid across the later awaits.
  for (const Purpose& p : kPurposes) {
    if (purposeText != nullptr && *purposeText == p.name) purpose = &p;
  }
  // The id becomes part of a URL path just below, so its form is checked before the path is built.
  if (purpose == nullptr || !isIdentifier(QString::fromStdString(*operationId))) {
    throw ApiError(QStringLiteral("SCR_OPERATION_UNAVAILABLE"),
                   QStringLiteral("이 연결 요청은 현재 기기에서 재개할 수 없습니다."));
  }
  const std::string id = *operationId;
  const std::string ceremonyAccount = *accountRef;
  const QString operationPath =
      QStringLiteral("/v1/security/operations/") + QString::fromStdString(id);

  // 9. Read as bytes: the members the host receives unread keep their written order.
  RequestOptions getOptions;
  getOptions.maxBytes = kOperationReplyLimit;
  getOptions.rawBytes = true;
  const ApiReply operationReply =
      co_await api.request(QStringLiteral("GET"), operationPath, std::move(getOptions));
  checkGeneration();
  std::optional<OrderedJson> operation;
  // A reply held as anything but raw bytes leaves operation empty, which the test below reports as
  // a pending operation.
  if (const auto* raw = std::get_if<QByteArray>(&operationReply)) {
    operation =
        jsonObjectOf(std::string_view(raw->constData(), static_cast<std::size_t>(raw->size())));
  }
  const std::string* replyId = operation ? jsonText(*operation, "operation_id") : nullptr;
  const std::string* replyPayload = operation ? jsonText(*operation, "payload_bytes") : nullptr;
  const std::string* frozenEvidence = operation ? jsonText(*operation, "frozen_evidence") : nullptr;
  // contains comes before the subscript because operator[] on a non-const JSON object would insert
  // a missing key as null.
  const bool prepared = operation && operation->contains("prepared") &&
                        (*operation)["prepared"].is_boolean() &&
                        (*operation)["prepared"].get<bool>();
  // Every mismatch here, including a payload that differs from the host's, is reported as not
  // ready yet, so the user is asked to try again later.
  if (replyId == nullptr || *replyId != id || replyPayload == nullptr ||
      *replyPayload != originalCeremony || !prepared || frozenEvidence == nullptr) {
    throw ApiError(
        QStringLiteral("SCR_OPERATION_PENDING"),
        QStringLiteral("연결 검증이 아직 준비되지 않았습니다. 잠시 후 다시 확인해 주세요."));
  }
  // 10.
  const auto evidenceDecoded = decodeBase64UrlPaddingOptional(*frozenEvidence, kMaxDecoded);
  if (!evidenceDecoded) throw Malformed{};
  // These exact decoded bytes go to the host in steps 11 and 16. The parsed form below serves only
  // to build the submission, since dumping it again could change spacing or escapes.
  const std::string evidenceBytes(evidenceDecoded->begin(), evidenceDecoded->end());
  const std::optional<OrderedJson> evidence = jsonObjectOf(evidenceBytes);
  if (!evidence) throw Malformed{};

  // 11.
  if (!isTrue(status, "auditPrepared")) {
    // Only these five members are passed on, in this order. One that the reply lacks is sent as
    // null, so the object has the same shape each time.
    OrderedJson preparedObject = OrderedJson::object();
    for (const char* key :
         {"operation_id", "evidence_hash", "audit_proposal", "audit_hash", "prepared"}) {
      auto it = operation->find(key);
      preparedObject[key] = it == operation->end() ? OrderedJson(nullptr) : *it;
    }
    ChannelBytes preparedBytes = bytesOf(preparedObject.dump());
    // A fresh copy, because the call consumes its argument and evidenceBytes is needed again for
    // the completion.
    ChannelBytes evidenceArgument = bytesOf(evidenceBytes);
    (void)co_await host.freezePreparedAudit(std::move(preparedBytes), std::move(evidenceArgument));
    checkGeneration();
  }
  // 12.
  ChannelMap confirmation = co_await host.beginConfirmation();
  checkGeneration();
  const std::string* confirmationId = channels::stringAt(confirmation, "operationId");
  const std::string* nonceText = channels::stringAt(confirmation, "nonce");
  // The confirmation must name the operation being resumed; the host's nonce is then sent to both
  // the service and the witness.
  if (confirmationId == nullptr || *confirmationId != id || nonceText == nullptr ||
      !isNonce(*nonceText)) {
    throw Malformed{};
  }
  const std::string nonce = *nonceText;

  // 13.
  RequestOptions challengeOptions;
  challengeOptions.maxBytes = kReplyLimit;
  challengeOptions.body = Json{{"nonce", nonce}};
  const Json challenge = co_await api.requestJson(
      QStringLiteral("POST"), operationPath + QStringLiteral("/confirmation-challenge"),
      std::move(challengeOptions));
  checkGeneration();
  // The service has to echo both the nonce and the operation id. contains goes first because at
  // throws on a missing key.
  if (!challenge.is_object() || !challenge.contains("nonce") || challenge.at("nonce") != nonce ||
      !challenge.contains("operation_id") || challenge.at("operation_id") != id) {
    throw Malformed{};
  }

  // 14. Members of the confirmation request in the witness's order.
  OrderedJson confirmRequest = OrderedJson::object();
  confirmRequest["version"] = 1;
  confirmRequest["account_ref"] = ceremonyAccount;
  confirmRequest["operation_id"] = id;
  confirmRequest["original_payload"] = originalCeremony;
  confirmRequest["nonce"] = nonce;
  // Maps the host's key names to the witness's, for example auditSeq to audit_seq. Text stays text
  // and an integer stays an integer; a missing value or one of another type ends the run.
  for (const auto& [member, key] :
       {std::pair{"evidence_hash", "evidenceHash"}, std::pair{"audit_seq", "auditSeq"},
        std::pair{"audit_hash", "auditHash"}}) {
    auto it = confirmation.find(key);
    if (it == confirmation.end()) throw Malformed{};
    if (const std::string* s = it->second.asString()) {
      confirmRequest[member] = *s;
    } else if (const std::optional<std::int64_t> n = it->second.asInteger()) {
      confirmRequest[member] = *n;
    } else {
      throw Malformed{};
    }
  }
  const QByteArray witnessReply = co_await witness.postToWitness(
      QStringLiteral("/v1/operations/confirm"), std::move(confirmRequest));
  checkGeneration();
  const std::optional<OrderedJson> witnessObject = jsonObjectOf(
      std::string_view(witnessReply.constData(), static_cast<std::size_t>(witnessReply.size())));
  // Exactly two members are accepted, both objects, so a reply with an additional member is
  // refused rather than trimmed.
  if (!witnessObject || witnessObject->size() != 2 || !witnessObject->contains("witness") ||
      !(*witnessObject)["witness"].is_object() || !witnessObject->contains("confirmation") ||
      !(*witnessObject)["confirmation"].is_object()) {
    throw Malformed{};
  }
  const OrderedJson witnessReceipt = (*witnessObject)["witness"];
  const OrderedJson witnessConfirmation = (*witnessObject)["confirmation"];

  // 15. The evidence's own members, then the three that the confirmation supplies.
  OrderedJson submission = *evidence;
  // Erasing first fixes the order: assigning to an existing key of an ordered object would keep
  // its old place. Evidence with members a, challenge_id, b becomes a, b, challenge_id,
  // witness_receipt, confirmation.
  for (const char* key : {"challenge_id", "witness_receipt", "confirmation"}) submission.erase(key);
  submission["challenge_id"] = id;
  submission["witness_receipt"] = witnessReceipt;
  submission["confirmation"] = witnessConfirmation;
  RequestOptions submitOptions;
  submitOptions.maxBytes = kReplyLimit;
  submitOptions.rawBytes = true;
  submitOptions.body = std::move(submission);
  (void)co_await api.request(QStringLiteral("POST"), QString::fromUtf8(purpose->path),
                             std::move(submitOptions));
  checkGeneration();

  // 16.
  ChannelBytes evidenceArgument = bytesOf(evidenceBytes);
  // dump keeps the members in the order the witness wrote them, because both objects were parsed
  // as OrderedJson.
  ChannelBytes witnessArgument = bytesOf(witnessReceipt.dump());
  ChannelBytes confirmationArgument = bytesOf(witnessConfirmation.dump());
  ChannelMap result;
  if (purpose->lock) {
    result = co_await host.completeLockCeremony(
        std::move(evidenceArgument), std::move(witnessArgument), std::move(confirmationArgument));
  } else {
    // completeInitialCeremony takes the confirmation as an optional; on this path it is always
    // supplied.
    std::optional<ChannelBytes> withConfirmation(std::move(confirmationArgument));
    result = co_await host.completeInitialCeremony(
        std::move(evidenceArgument), std::move(witnessArgument), std::move(withConfirmation));
  }
  checkGeneration();

  // 17.
  const std::string* resultAccount = channels::stringAt(result, "accountRef");
  if (resultAccount == nullptr || *resultAccount != ceremonyAccount) throw Malformed{};
  // A lock result must show the state its purpose asks for: locked true after LOCKDOWN, false
  // after LOCKDOWN_CLEAR. A missing or non-boolean value fails in both cases.
  if (purpose->lock) {
    auto locked = result.find("locked");
    if (locked == result.end() || locked->second.asBool() == nullptr ||
        *locked->second.asBool() != (purpose->name == "LOCKDOWN")) {
      throw Malformed{};
    }
  } else {
    const std::string* resultUser = channels::stringAt(result, "userId");
    // The user id is read from the session again here, not taken from the value compared in step
    // 7.
    if (!isTrue(result, "bound") || resultUser == nullptr ||
        *resultUser != api.currentUserId().toStdString()) {
      throw Malformed{};
    }
  }
  co_return Resumed{std::move(result), ceremonyAccount};
}

}  // namespace

QCoro::Task<ReportedFailure> cancelNativePairing(ApiClient& api, HostChannel& host,
                                                 std::exception_ptr failure) {
  // Set before the await, so access is already marked unconfirmed if the cancel itself throws.
  api.setAccessConfirmed(false);
  channels::MethodResult answer = co_await host.cancelPairing();
  switch (answer.kind()) {
    case channels::MethodResult::Kind::success:
    case channels::MethodResult::Kind::notImplemented:
      break;
    case channels::MethodResult::Kind::error:
      qCWarning(lcCeremony) << "the host refused to clear its pairing request";
      co_return ReportedFailure{std::make_exception_ptr(
          ApiError(QStringLiteral("SECURITY_CLEAR_FAILED"),
                   QStringLiteral("보안 요청을 정리하지 못했습니다. 앱을 다시 시작해 주세요.")))};
  }
  co_return ReportedFailure{std::move(failure)};
}

QCoro::Task<channels::ChannelMap> resumeFrozenCeremony(ApiClient& api, HostChannel& host,
                                                       WitnessClient& witness) {
  // 1 to 3 touch nothing in the host.
  (void)witness.witnessBaseUrl();
  // These checks stand outside the try block: a refusal here leaves directly, without a cancel,
  // because no native call has been made.
  if (!api.isDeviceAuthSession() || !api.accessToken()) throw pairRequired();
  if (!api.isEmailVerified()) throw pairRequired();
  // 4.
  const GenerationCheck checkGeneration{api, api.generation()};
  // Filled by the handlers and used after them, since a catch handler cannot contain co_await.
  std::exception_ptr failure;
  try {
    Resumed resumed = co_await resumeSteps(api, host, witness, checkGeneration);
    // 18.
    if (!api.prefs().set("account_ref", std::string(resumed.accountRef)).ok()) {
      throw StorageError("the account reference could not be stored");
    }
    checkGeneration();
    // 19. The device-key login runs in full next time.
    api.setAccessConfirmed(false);
    // Raised after the access flag is lowered, so that listeners that reread the session on the
    // tick find the new state.
    api.raiseSessionTick();
    co_return std::move(resumed.result);
  } catch (const Malformed&) {
    // Malformed is private to this file and must not reach callers, so it is replaced by an
    // ApiError with a text for the user.
    failure = std::make_exception_ptr(malformedError());
  } catch (const nlohmann::json::exception&) {
    failure = std::make_exception_ptr(malformedError());
  } catch (...) {
    // Other failures keep their own type and message through the clean-up.
    failure = std::current_exception();
  }
  // 20.
  const ReportedFailure reported = co_await cancelNativePairing(api, host, failure);
  std::rethrow_exception(reported.failure);
}

}  // namespace qela::app
