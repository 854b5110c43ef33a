#pragma once
// The vault's key release joined to the phone-approval page: the page is pushed over the vault
// page with the vault's request record, and what it closes with (the service's consume reply)
// is handed back to the release.

#include <functional>

#include "qela/app/services/api_client.h"
#include "qela/app/ui/page_timer.h"
#include "qela/app/vaultservice/vault_operations.h"
#include "qela/app/worklock/work_lock.h"

namespace qela::app {

// The approval page as the vault's approval. The page polls on `timers`, opens
// `showWorkUnlock` when its work-lock gate finds the lock closed and first sends the revision
// commits that wait with `flushPendingCommits`; all must outlive every page the function pushes.
VaultApproval vaultApprovalPage(ApiClient& api, ui::TimerSource& timers,
                                ShowWorkUnlock showWorkUnlock,
                                std::function<QCoro::Task<>()> flushPendingCommits = {});

}  // namespace qela::app
