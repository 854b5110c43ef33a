#pragma once
// Joins the account screens to the shell's builders: login, e-mail verification, account
// deletion, the referral page and the referral lookup of the settings page.

#include "qela/app/account/account_environment.h"

namespace qela::app {

struct AppPages;

// The environment must outlive every page the builders make.
void installAccountPages(AppPages& pages, const AccountEnvironment& environment);

}  // namespace qela::app
