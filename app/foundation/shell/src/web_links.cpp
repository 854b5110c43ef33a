/*
 * Bundles the account, privacy and download page addresses with the maker's domain, all decoded
 * from UTF-8 constants.
 */
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_version.h"

namespace qela::app {

WebLinks defaultWebLinks() {
  return {QUrl(QString::fromUtf8(kAccountPageUrl)), QUrl(QString::fromUtf8(kPrivacyNoticeUrl)),
          QUrl(QString::fromUtf8(kDownloadPageUrl)), QString::fromUtf8(kMakerDomain)};
}

}  // namespace qela::app
