/*
 * Turns the service's reply into a ReleasePolicy and a policy back into JSON text.
 * fetchReleasePolicy() builds the address, runs httpGet(), decodes the body by its declared
 * charset, parses it and passes the value to readReleasePolicy(). Failed requests, unexpected
 * statuses and unreadable bodies throw ReleasePolicyError, while a 404 or JSON without the
 * required members gives none. The reader and the writer use the same keys, so a key changed in
 * one must change in the other.
 */
#include "qela/app/update/release_policy.h"

#include <QStringDecoder>
#include <limits>

#include "http_get.h"
#include "qela/clock/clock.h"

namespace qela::app {
namespace {

// A member of another type, null included, counts as missing.
std::optional<QString> textMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Only a number written as an integer counts: 7.0, 7e0 and "7" are not build numbers.
std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // too, so this branch must come first. Without the range check 9223372036854775808 would turn
  // negative.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

// Only the platform and the two version codes are required; an optional text that is missing or of
// the wrong type becomes an empty string and does not reject the policy.
std::optional<ReleasePolicy> readReleasePolicy(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto platform = textMember(value, "platform");
  const auto minimum = integerMember(value, "minimum_version_code");
  const auto latest = integerMember(value, "latest_version_code");
  if (!platform || !minimum || !latest) return std::nullopt;
  ReleasePolicy policy;
  policy.platform = *platform;
  policy.minimumVersionCode = *minimum;
  policy.minimumVersionName = textMember(value, "minimum_version_name").value_or(QString());
  policy.latestVersionCode = *latest;
  policy.latestVersionName = textMember(value, "latest_version_name").value_or(QString());
  policy.storeUrl = textMember(value, "store_url").value_or(QString());
  policy.message = textMember(value, "message").value_or(QString());
  policy.downloadUrl = textMember(value, "download_url").value_or(QString());
  policy.sha256 = textMember(value, "sha256").value_or(QString());
  return policy;
}

std::string releasePolicyJsonText(const ReleasePolicy& p) {
  nlohmann::ordered_json out;
  out["platform"] = p.platform.toStdString();
  out["minimum_version_code"] = p.minimumVersionCode;
  out["minimum_version_name"] = p.minimumVersionName.toStdString();
  out["latest_version_code"] = p.latestVersionCode;
  out["latest_version_name"] = p.latestVersionName.toStdString();
  out["store_url"] = p.storeUrl.toStdString();
  out["message"] = p.message.toStdString();
  out["download_url"] = p.downloadUrl.toStdString();
  out["sha256"] = p.sha256.toStdString();
  return out.dump();
}

QUrl releasePolicyUrl(const QString& baseUrl, const QString& platform) {
  QString base = baseUrl;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  // Strict mode leaves a malformed address invalid where the tolerant mode would repair it;
  // fetchReleasePolicy() relies on that for its isValid() check.
  return QUrl(base + QStringLiteral("/v1/app/releases/") + platform, QUrl::StrictMode);
}

// None when the charset is unknown or the bytes do not fit it. For application/json;
// charset="utf-8" the loop skips the media type, takes the text after the equals sign and strips
// the quotes. If charset is given twice, the last one counts.
std::optional<QString> decodePolicyBody(const QByteArray& body, const QByteArray& contentType) {
  QByteArray charset;
  bool named = false;
  const QList<QByteArray> parts = contentType.split(';');
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray param = parts[i].trimmed();
    if (param.toLower().startsWith("charset=")) {
      charset = param.mid(8).trimmed();
      if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) {
        charset = charset.mid(1, charset.size() - 2);
      }
      named = true;
    }
  }
  const bool json = parts.value(0).trimmed().toLower() == "application/json";
  if (!named) charset = json ? QByteArray("utf-8") : QByteArray("latin1");
  // Stateless makes a body that ends in the middle of a character an error; otherwise the decoder
  // would wait for more input.
  QStringDecoder decoder(charset.constData(), QStringDecoder::Flag::Stateless);
  if (!decoder.isValid()) return std::nullopt;
  // decode() converts only when its result is assigned to a QString, so hasError() means something
  // only after this line.
  QString text = decoder.decode(body);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// The settings and the clock are references and must outlive the task.
QCoro::Task<std::optional<ReleasePolicy>> fetchReleasePolicy(const UpdateSettings& settings,
                                                             const platform::Clock& clock,
                                                             QString platform) {
  const QUrl url = releasePolicyUrl(settings.serviceBaseUrl, platform);
  if (!url.isValid()) throw ReleasePolicyError("release policy address");
  // No idle bound is set because the total bound covers the body as well. maxBody has to be set:
  // its default of 0 would refuse the first byte.
  HttpGetLimits limits;
  limits.total = settings.policyTimeout;
  limits.head = settings.policyTimeout;
  limits.maxBody = settings.maxPolicyBytes;
  // Made before the co_await: GCC 12 mishandles temporaries that live across a suspension.
  QCoro::Task<HttpGetOutcome> get = httpGet(clock, url, settings.caCertificates, limits);
  const HttpGetOutcome outcome = co_await std::move(get);
  switch (outcome.kind) {
    case HttpGetOutcome::Kind::complete:
      break;
    case HttpGetOutcome::Kind::timeout:
      throw ReleasePolicyError("release policy timed out");
    case HttpGetOutcome::Kind::transport:
    case HttpGetOutcome::Kind::sinkFailed:
      throw ReleasePolicyError("release policy transport");
    case HttpGetOutcome::Kind::tooLarge:
      throw ReleasePolicyError("release policy body too large");
  }
  // Replies other than 200 also arrive as complete, with an empty body, so the status is judged
  // before anything is decoded.
  if (outcome.status == 404) co_return std::nullopt;
  if (outcome.status != 200) {
    throw ReleasePolicyError("release policy " + std::to_string(outcome.status));
  }
  const std::optional<QString> text = decodePolicyBody(outcome.body, outcome.contentType);
  if (!text) throw ReleasePolicyError("release policy body is not text");
  // With false as the last argument the parser returns a discarded value for bad JSON, an empty
  // body included, and does not throw an exception of its own.
  const nlohmann::json value = nlohmann::json::parse(text->toStdString(), nullptr, false);
  if (value.is_discarded()) throw ReleasePolicyError("release policy body is not JSON");
  co_return readReleasePolicy(value);
}

}  // namespace qela::app
