/*
 * Holds the rules of the app lock that need no widget and no storage access: names and texts of
 * the methods, the JSON form of a configuration, checks on a new secret, the hash, and the waiting
 * times. A secret is checked by validateLockSecret, turned into bytes by secretUtf8 and hashed by
 * deriveLockHash, whose salt, hash and count fit the fields of the JSON. The functions share no
 * changing state, but lockMethodName feeds both the JSON and the hash input.
 */
#include "qela/app/applock/lock_method.h"

#include <openssl/evp.h>

#include <QByteArray>
#include <QRegularExpression>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qela::app {

// These names are stored in the configuration and hashed in front of the secret. Changing one
// makes stored configurations unreadable and their hashes unmatchable. A value outside the enum
// gives an empty name.
std::string_view lockMethodName(AppLockMethod method) {
  switch (method) {
    case AppLockMethod::device:
      return "device";
    case AppLockMethod::pin:
      return "pin";
    case AppLockMethod::password:
      return "password";
    case AppLockMethod::pattern:
      return "pattern";
  }
  return {};
}

std::optional<AppLockMethod> lockMethodFromName(std::string_view name) {
  // Searching through lockMethodName keeps both directions in step, but a new method must also be
  // added to this list or its stored configuration will not parse.
  for (AppLockMethod m : {AppLockMethod::device, AppLockMethod::pin, AppLockMethod::password,
                          AppLockMethod::pattern}) {
    if (lockMethodName(m) == name) return m;
  }
  return std::nullopt;
}

// The last two texts carry the Korean subject and object particles. They are written out for each
// method because the particle depends on the final sound: "PIN이" but "비밀번호가".
AppLockMethodTexts lockMethodTexts(AppLockMethod method) {
  switch (method) {
    case AppLockMethod::device:
      return {QStringLiteral("휴대폰 잠금"),
              QStringLiteral("얼굴·지문·패턴·PIN 등 휴대폰에 설정한 잠금"),
              QStringLiteral("휴대폰 잠금이"), QStringLiteral("휴대폰 잠금을")};
    case AppLockMethod::pin:
      return {QStringLiteral("PIN"), QStringLiteral("숫자 4~12자리"), QStringLiteral("PIN이"),
              QStringLiteral("PIN을")};
    case AppLockMethod::password:
      return {QStringLiteral("비밀번호"), QStringLiteral("6자 이상"), QStringLiteral("비밀번호가"),
              QStringLiteral("비밀번호를")};
    case AppLockMethod::pattern:
      return {QStringLiteral("패턴"), QStringLiteral("점 4개 이상을 이어 그리기"),
              QStringLiteral("패턴이"), QStringLiteral("패턴을")};
  }
  return {};
}

QString lockMethodSubject(AppLockMethod method) { return lockMethodTexts(method).subject; }

// True for the methods whose configuration must carry a salt, a hash and a count to pass
// parseAppLockConfig.
bool isConfiguredMethod(AppLockMethod method) {
  switch (method) {
    case AppLockMethod::device:
      return false;
    case AppLockMethod::pin:
    case AppLockMethod::password:
    case AppLockMethod::pattern:
      return true;
  }
  return false;
}

std::string appLockConfigJson(const AppLockConfig& config) {
  // ordered_json keeps the members in the order they are set, which is the stored order.
  nlohmann::ordered_json out;
  out["method"] = std::string(lockMethodName(config.method));
  if (config.salt) out["salt"] = *config.salt;
  // The count is meaningful only together with a hash, so a configuration with neither salt nor
  // hash is stored as just {"method":"device"}.
  if (config.hash) {
    out["hash"] = *config.hash;
    out["iterations"] = config.iterations;
  }
  return out.dump();
}

std::optional<AppLockConfig> parseAppLockConfig(std::string_view text) {
  // With exceptions off, broken text gives a discarded value, which is not an object and so ends
  // in nullopt on the next line.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto method = json.find("method");
  if (method == json.end() || !method->is_string()) return std::nullopt;
  const auto kind = lockMethodFromName(method->get_ref<const std::string&>());
  if (!kind) return std::nullopt;
  // Any salt, hash or count stored beside the device method is ignored.
  if (*kind == AppLockMethod::device) return AppLockConfig{AppLockMethod::device, {}, {}, 0};
  const auto salt = json.find("salt");
  const auto hash = json.find("hash");
  const auto iterations = json.find("iterations");
  if (salt == json.end() || !salt->is_string() || hash == json.end() || !hash->is_string() ||
      iterations == json.end() || !iterations->is_number_integer()) {
    return std::nullopt;
  }
  // A count the hash function cannot be run with is no configuration either.
  std::int64_t count = 0;
  // The unsigned value is compared before the cast, because one above the int64 range would turn
  // negative. A stored 3000000000 exceeds 2147483647 and is refused here.
  if (iterations->is_number_unsigned()) {
    const auto u = iterations->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    count = static_cast<std::int64_t>(u);
  } else {
    count = iterations->get<std::int64_t>();
  }
  if (count <= 0 || count > std::numeric_limits<int>::max()) return std::nullopt;
  return AppLockConfig{*kind, salt->get<std::string>(), hash->get<std::string>(), count};
}

std::optional<QString> validateLockSecret(AppLockMethod method, const QString& text) {
  switch (method) {
    case AppLockMethod::pin: {
      // Anchored at the very end: "$" would also take a text ending in a line break.
      static const QRegularExpression pin(
          QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{4,12}")));
      if (!pin.match(text).hasMatch()) return QStringLiteral("PIN은 숫자 4~12자리로 정해 주세요.");
      return std::nullopt;
    }
    case AppLockMethod::password:
      // size() counts UTF-16 units, so a Hangul syllable in composed form counts as one and a
      // character outside the basic plane as two.
      if (text.size() < 6 || text.size() > 64) {
        return QStringLiteral("비밀번호는 6~64자로 정해 주세요.");
      }
      return std::nullopt;
    case AppLockMethod::pattern: {
      // Dots are numbered 0 to 8 and joined by hyphens. One dot plus three to eight more gives
      // four to nine, so "0-1-2-5" passes and "0-1-2" does not.
      static const QRegularExpression pattern(
          QRegularExpression::anchoredPattern(QStringLiteral("[0-8](-[0-8]){3,8}")));
      if (!pattern.match(text).hasMatch()) return QStringLiteral("점을 4개 이상 이어 주세요.");
      return std::nullopt;
    }
    case AppLockMethod::device:
      return std::nullopt;
  }
  return std::nullopt;
}

SecretBytes secretUtf8(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  SecretBytes bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(utf8.data()), static_cast<std::size_t>(utf8.size())));
  // SecretBytes has its own copy by now, so the temporary UTF-8 buffer is wiped before its memory
  // is released.
  secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
  return bytes;
}

SecretBytes deriveLockHash(AppLockMethod method, std::span<const std::uint8_t> secret,
                           std::span<const std::uint8_t> salt, int iterations) {
  if (iterations <= 0) throw std::invalid_argument("PBKDF2 iteration count");
  const std::string_view name = lockMethodName(method);
  // The input is the method name, a colon and the secret: "1234" as a PIN becomes the eight bytes
  // "pin:1234". The same characters under another method therefore give a different hash.
  SecretBytes input(name.size() + 1 + secret.size());
  std::copy(name.begin(), name.end(), input.data());
  input[name.size()] = ':';
  std::copy(secret.begin(), secret.end(), input.data() + name.size() + 1);
  SecretBytes out(kLockHashBytes);
  // OpenSSL returns 1 on success. Anything else throws, so an unfilled buffer is never returned as
  // a hash.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(input.data()), static_cast<int>(input.size()),
                        salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

// The first four failures cost nothing. The fifth waits 30 seconds and each further one doubles
// that: 60 seconds at six, 480 at nine. The exponent stops at 5, so from ten on it stays at 960
// seconds.
std::chrono::milliseconds lockBackoff(int failures) {
  if (failures < 5) return std::chrono::milliseconds(0);
  const int exponent = std::min(failures - 5, 5);
  return std::chrono::milliseconds(30'000LL << exponent);
}

QString formatWaitTime(std::int64_t ms) {
  // Both divisions round up, so the shown wait is never shorter than the real one: 1 ms shows 1
  // second, 59,001 ms becomes 60 seconds and shows 1 minute, and 61,000 ms shows 2 minutes.
  // Negative input shows 0 seconds.
  const std::int64_t seconds = (std::max<std::int64_t>(ms, 0) + 999) / 1000;
  if (seconds <= 59) return QString::number(seconds) + QStringLiteral("초");
  return QString::number((seconds + 59) / 60) + QStringLiteral("분");
}

bool isGraceChoice(std::int64_t seconds) {
  for (const GraceChoice& c : kGraceChoices) {
    if (c.seconds == seconds) return true;
  }
  return false;
}

QString graceLabel(int seconds) {
  for (const GraceChoice& c : kGraceChoices) {
    if (c.seconds == seconds) return QString::fromUtf8(c.label);
  }
  // A value that is not among the choices is still shown, as plain seconds.
  return QString::number(seconds) + QStringLiteral("초");
}

// The idle limit follows the grace but is at least five minutes: 60 seconds gives 5, 600 gives 10.
int idleLockMinutes(int graceSeconds) { return std::max(graceSeconds, 300) / 60; }

}  // namespace qela::app
