#pragma once
// What the app lock knows without any screen or store: the lock methods and their texts, the
// stored configuration and its exact JSON form, the rules a new secret must meet, the hash a
// secret is kept as, the waits after wrong entries and the grace-period choices.

#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qela/secret_bytes.h"

namespace qela::app {

// In this order; `device` (the system's own authentication) is only ever read back.
enum class AppLockMethod { device, pin, password, pattern };

struct AppLockMethodTexts {
  QString label;
  QString description;
  QString subject;  // "PIN이"
  QString object;   // "PIN을"
};

// The name as stored ("pin").
std::string_view lockMethodName(AppLockMethod method);
std::optional<AppLockMethod> lockMethodFromName(std::string_view name);
AppLockMethodTexts lockMethodTexts(AppLockMethod method);
QString lockMethodSubject(AppLockMethod method);
// pin, password and pattern: the methods a lock can be set up with here.
bool isConfiguredMethod(AppLockMethod method);

inline constexpr int kLockIterations = 50'000;
inline constexpr std::size_t kLockSaltBytes = 16;
inline constexpr std::size_t kLockHashBytes = 32;
inline constexpr int kLockFailuresBeforeSignOut = 10;
// The longest wait a wrong entry earns; a stored retry time further ahead counts as this.
inline constexpr std::chrono::milliseconds kLongestLockWait{480'000};

// One account's lock on this PC. The salt and hash are base64 texts as stored; they are
// decoded (strictly, `qela/base64.h`) only when an entry is checked.
struct AppLockConfig {
  AppLockMethod method = AppLockMethod::device;
  std::optional<std::string> salt;
  std::optional<std::string> hash;
  std::int64_t iterations = 0;

  friend bool operator==(const AppLockConfig&, const AppLockConfig&) = default;
};

// Compact JSON, members in the order method, salt, hash, iterations (the last two only with a
// hash).
std::string appLockConfigJson(const AppLockConfig& config);
// None for anything that is not a valid configuration.
std::optional<AppLockConfig> parseAppLockConfig(std::string_view text);

// None when acceptable, else the message to show.
std::optional<QString> validateLockSecret(AppLockMethod method, const QString& text);

// The UTF-8 of an entered secret, without a copy left behind in a plain buffer.
SecretBytes secretUtf8(const QString& text);

// PBKDF2-HMAC-SHA256 (RFC 8018, 5.2) of the UTF-8 of "<method>:<secret>", 32 bytes.
SecretBytes deriveLockHash(AppLockMethod method, std::span<const std::uint8_t> secret,
                           std::span<const std::uint8_t> salt, int iterations);

std::chrono::milliseconds lockBackoff(int failures);
// "30초", "8분": seconds rounded up, minutes from 60 seconds on.
QString formatWaitTime(std::int64_t ms);

struct GraceChoice {
  int seconds;
  const char* label;  // UTF-8
};
inline constexpr std::array<GraceChoice, 5> kGraceChoices{{
    {0, "즉시"},
    {30, "30초"},
    {60, "1분"},
    {300, "5분"},
    {900, "15분"},
}};
inline constexpr int kDefaultGraceSeconds = 30;
bool isGraceChoice(std::int64_t seconds);
QString graceLabel(int seconds);
// Minutes without pointer input before the idle lock: the longer of the grace and 5 minutes.
int idleLockMinutes(int graceSeconds);

}  // namespace qela::app
