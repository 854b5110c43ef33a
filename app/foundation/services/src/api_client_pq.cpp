// The post-quantum side of device decisions: the proof cache and its writer.

#include <QLoggingCategory>
#include <algorithm>

#include "qela/app/services/api_client.h"
#include "qela/app/services/pq_proof_cache.h"

Q_DECLARE_LOGGING_CATEGORY(lcFoundation)

namespace qela::app {

void PqProofCache::put(const QString& classicalProof, const QString& pqProof) {
  const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [&](const auto& e) { return e.first == classicalProof; });
  if (it != m_entries.end()) m_entries.erase(it);
  if (m_entries.size() == kCapacity) m_entries.erase(m_entries.begin());
  m_entries.emplace_back(classicalProof, pqProof);
}

std::optional<QString> PqProofCache::find(const QString& classicalProof) const {
  const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [&](const auto& e) { return e.first == classicalProof; });
  if (it == m_entries.end()) return std::nullopt;
  return it->second;
}

std::optional<QString> ApiClient::pqSignCached(const QString& scope, const QString& decisionText,
                                               const QString& classicalProof) {
  std::optional<std::string> signature;
  try {
    const QByteArray message = decisionText.toUtf8();
    signature = m_pqKeyStore.signApprovalPq(
        scope.toStdString(), std::span(reinterpret_cast<const std::uint8_t*>(message.constData()),
                                       static_cast<std::size_t>(message.size())));
  } catch (const std::exception& e) {
    qCWarning(lcFoundation).noquote()
        << QStringLiteral("pq sign failed: ") + QString::fromUtf8(e.what());
    throw ApiError(QStringLiteral("DEVICE_STORAGE_ERROR"),
                   QStringLiteral("양자내성 서명 키를 읽지 못했습니다. 앱을 다시 실행한 뒤 시도해 "
                                  "주세요."));
  }
  if (!signature) return std::nullopt;
  const QString proof = QString::fromStdString(*signature);
  m_pqProofCache.put(classicalProof, proof);
  return proof;
}

}  // namespace qela::app
