#include "qela/app/open/file_key_release.h"

#include <string_view>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/protection/share_key_wrap.h"
#include "qela/app/services/api_error.h"
#include "qela/base64.h"

namespace qela::app {

std::string consumedDek(const Json& consumeReply) {
  const auto dek = consumeReply.is_object() ? consumeReply.find("dek") : consumeReply.end();
  if (!consumeReply.is_object() || dek == consumeReply.end() || !dek->is_string()) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  return dek->get<std::string>();
}

SecretBytes releaseOwnFileKey(const Json& consumeReply, std::span<const std::uint8_t> protectionKey,
                              const QString& userId) {
  const std::string dek = consumedDek(consumeReply);
  const QByteArray label = userId.toUtf8();
  return openSealedToBase64(dek, protectionKey, std::string_view(label.constData(), label.size()));
}

QCoro::Task<SecretBytes> releaseReceivedFileKey(PassphraseKdf& kdf, Json consumeReply,
                                                QString shareCode) {
  std::string dek = consumedDek(consumeReply);
  const SecretBytes raw = co_await unwrapShareKey(kdf, std::move(dek), std::move(shareCode));
  // The wrap holds the raw file key, as the owner's grant seals it; the container is opened
  // with its base64 text, as an own file's key is released.
  SecretBytes key(base64EncodedLength(raw.size()));
  encodeBase64Into(raw.span(), std::span(reinterpret_cast<char*>(key.data()), key.size()));
  co_return key;
}

}  // namespace qela::app
