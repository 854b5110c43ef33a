// The approval page's share branch: after the consume, the owner's file key is opened with the
// protection key, wrapped with the share code and posted to the session.

#include <QPointer>

#include "qela/app/approval/approval_session.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/protection/share_key_wrap.h"
#include "qela/app/services/json_text.h"
#include "qela/app/share/share_dialog.h"
#include "qela/app/share/share_service.h"
#include "qela/app/shell/app_context.h"

namespace qela::app {
namespace {

const char* const kShareCodeInvalid = "공유 코드를 확인하지 못했습니다.";
const char* const kShareReplyInvalid = "공유 완료 응답을 확인하지 못했습니다.";

}  // namespace

// A branch the approval page awaits as a plain task: it asks after the page itself, since the
// page must also still be mounted and of the same generation, and a page gone ends it quietly.
QCoro::Task<> completeShareGrant(ShareGrantServices services, ApprovalPageState& page,
                                 ApprovalHandOver handOver) {
  ApiClient& api = services.api;
  const QPointer<ApprovalPageState> alive(&page);
  const std::uint64_t generation = handOver.pageGeneration;
  const auto stillCurrent = [&] {
    return alive && alive->mounted() && alive->generation() == generation;
  };
  // Every wait below ends in SESSION_CHANGED once the account that approved is gone, so a key
  // of one account is never posted under another's token.
  const std::function<void()> checkSession = api.checkSessionUnchanged();

  const QString code = page.request().shareCode;
  if (code.size() < kMinShareCodeLength) throw FormatError(kShareCodeInvalid);
  const QString fileId = page.request().recordText("file_id");
  const QString sessionId = page.sessionId();
  const std::string sealedKey = handOver.consumeReply.at("dek").get<std::string>();

  ProtectionKeys& keys = services.protectionKeys;
  QWidget* screen = page.page();
  std::optional<SecretBytes> key = co_await keys.obtainKey(screen);
  if (!stillCurrent()) co_return;
  checkSession();
  if (!key) {
    throw ApiError(QStringLiteral("CANCELLED"),
                   QStringLiteral("보호 암호 입력이 취소됐습니다. 공유 내역을 확인한 뒤 다시 "
                                  "시도해 주세요."));
  }
  // The owner's key is sealed under the account's user id as its label.
  SecretBytes fileKey = openSealed(sealedKey, key->span(), api.currentUserId().toStdString());
  key.reset();

  PassphraseKdf& kdf = services.kdf;
  std::string wrapped = co_await wrapShareKey(kdf, std::move(fileKey), code);
  checkSession();
  const Json reply = co_await postShareKey(api, sessionId, std::move(wrapped));
  if (textOf(reply, "file_id") != fileId || fileId.isEmpty()) {
    throw FormatError(kShareReplyInvalid);
  }
  if (!stillCurrent()) co_return;
  alive->markConsumed();
  alive->setResultPath(alive->request().localPath);
  alive->closeWithResult(true);
}

ApprovalBranch shareGrantBranch(ShareGrantServices services) {
  return [services](ApprovalPageState& page, ApprovalHandOver handOver) {
    return completeShareGrant(services, page, std::move(handOver));
  };
}

}  // namespace qela::app
