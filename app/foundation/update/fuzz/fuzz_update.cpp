// Fuzzes the update signature file and the release policy. An input whose first byte is even is
// a signature file for the golden package (testing/golden/update: good.zip, its key and
// manifest); an odd one is a release policy reply: a Content-Type line, then the body.
// What must hold: a signature file verifies only as the four lines the format names, with or
// without the last line feed, and otherwise fails with the signature error alone; a policy read
// from a reply survives the cache's JSON text unchanged, and that text is a fixed point.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "qela/app/update/release_policy.h"
#include "qela/app/update/update_error.h"
#include "qela/app/update/update_signature.h"

namespace app = qela::app;

namespace {

const QString kPlatform = QStringLiteral("windows");
const QString kVersion = QStringLiteral("2.0.0");
const QString kDigest =
    QStringLiteral("1d2d39f4ae888944f4d7a90ad5f763dcc38f0ef589c74c31ff9879fc0c027d9b");

// The golden signing key, read once from the tree.
const QByteArray& signingKey() {
  static const QByteArray key = [] {
    QFile file(QStringLiteral(QELA_UPDATE_GOLDEN_DIR "/update-signing.pub"));
    if (!file.open(QIODevice::ReadOnly)) std::abort();
    return file.readAll();
  }();
  return key;
}

std::span<const std::uint8_t> bytesOf(const QByteArray& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.constData()), static_cast<std::size_t>(a.size())};
}

void signatureFile(const QByteArray& bytes) {
  const QString file = QString::fromUtf8(bytes);
  bool verified = false;
  try {
    app::verifyUpdateSignature(file, kPlatform, bytesOf(signingKey()), kDigest, kVersion,
                               QStringLiteral("example.com"));
    verified = true;
  } catch (const app::UpdateError& e) {
    if (e.code() != app::UpdateError::signature(QStringLiteral("example.com")).code()) {
      std::abort();
    }
  }
  if (!verified) return;
  const QStringList lines = file.split(QLatin1Char('\n'));
  const QString expected =
      QStringLiteral("QELA-UPDATE-SIG v1\nkey: ") +
      app::updateKeyIdentifier(bytesOf(signingKey())) + QStringLiteral("\nmessage: ") +
      app::updateSignedMessage(kPlatform, kVersion, kDigest) + QStringLiteral("\nsignature: ");
  if (lines.size() < 4) std::abort();
  const QString signature = lines[3].mid(QStringLiteral("signature: ").size());
  for (const QChar c : signature) {
    const bool base64 = c.unicode() < 0x80 && (c.isLetterOrNumber() || c == QLatin1Char('+') ||
                                               c == QLatin1Char('/') || c == QLatin1Char('='));
    if (!base64) {
      std::abort();
    }
  }
  if (file != expected + signature && file != expected + signature + QLatin1Char('\n')) {
    std::abort();
  }
}

void policyReply(const QByteArray& input) {
  const qsizetype end = input.indexOf('\n');
  const QByteArray contentType = end < 0 ? input : input.left(end);
  const QByteArray body = end < 0 ? QByteArray() : input.mid(end + 1);
  const std::optional<QString> text = app::decodePolicyBody(body, contentType);
  if (!text) return;
  const nlohmann::json value = nlohmann::json::parse(text->toStdString(), nullptr, false);
  if (value.is_discarded()) return;
  const auto policy = app::readReleasePolicy(value);
  if (!policy) return;
  const std::string cached = app::releasePolicyJsonText(*policy);
  const auto reread = app::readReleasePolicy(nlohmann::json::parse(cached, nullptr, false));
  if (!reread || !(*reread == *policy) || app::releasePolicyJsonText(*reread) != cached) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  if (data[0] % 2 == 0) {
    signatureFile(rest);
  } else {
    policyReply(rest);
  }
  return 0;
}
