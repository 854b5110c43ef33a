/*
 * Fills a table of page factories with the account pages, so that the shell can open them without
 * knowing their classes. An entry builds a new page, or starts a referral lookup, from the context
 * passed at the call. Nothing is built during installation.
 */
#include "qela/app/account/account_pages.h"

#include "qela/app/account/account_api.h"
#include "qela/app/account/account_deletion_page.h"
#include "qela/app/account/email_verification_page.h"
#include "qela/app/account/login_page.h"
#include "qela/app/account/referral_page.h"
#include "qela/app/shell/app_context.h"
#include "store_links.h"

namespace qela::app {

StoreLinks defaultStoreLinks() {
  return {QString::fromUtf8(kIphoneStoreUrl), QString::fromUtf8(kAndroidStoreUrl)};
}

void installAccountPages(AppPages& pages, const AccountEnvironment& environment) {
  // The factories hold this address and not a copy, so the environment must outlive the last call
  // through the table.
  const AccountEnvironment* env = &environment;
  pages.loginPage = [env](AppContext& context) -> QWidget* { return new LoginPage(context, *env); };
  pages.emailVerificationPage = [env](AppContext& context) {
    return accountEmailVerification(context, *env);
  };
  pages.accountDeletionPage = [](AppContext& context) -> QWidget* {
    return new AccountDeletionPage(context);
  };
  pages.referralPage = [](AppContext& context) -> QWidget* { return new ReferralPage(context); };
  pages.fetchReferral = [](AppContext& context) -> QCoro::Task<std::optional<Json>> {
    co_return co_await fetchReferral(context.api);
  };
}

}  // namespace qela::app
