/*
 * Turns the approval page into a single callable for the vault. vaultApprovalPage packs the
 * client, the timers and two callbacks into it; calling it with a page and a record shows the
 * approval page and waits for it to finish. The page's QVariant result is narrowed to JSON or
 * nothing, so a caller has just those two outcomes to handle.
 */
#include "qela/app/vaultservice/vault_approval.h"

#include <QVariant>

#include "qela/app/approval/approval_page.h"

namespace qela::app {
namespace {

QCoro::Task<std::optional<Json>> approveOnPage(ApiClient* api, ui::TimerSource* timers,
                                               ShowWorkUnlock showWorkUnlock,
                                               std::function<QCoro::Task<>()> flush, QWidget* page,
                                               Json record) {
  ApprovalRequest request;
  request.record = std::move(record);
  ApprovalEnvironment environment{*api, *timers, std::move(showWorkUnlock)};
  environment.flushPendingCommits = std::move(flush);
  QCoro::Task<QVariant> shown = showApprovalPage(page, std::move(environment), std::move(request));
  const QVariant result = co_await std::move(shown);
  // Anything but the consume reply (closed, failed, cut off) is no approval.
  if (result.metaType() != QMetaType::fromType<Json>()) co_return std::nullopt;
  co_return result.value<Json>();
}

}  // namespace

VaultApproval vaultApprovalPage(ApiClient& api, ui::TimerSource& timers,
                                ShowWorkUnlock showWorkUnlock,
                                std::function<QCoro::Task<>()> flushPendingCommits) {
  // The references are kept as pointers, so the client and the timers must outlive the callable.
  // Both callbacks are copied into each call, which leaves the callable usable again.
  return [api = &api, timers = &timers, showWorkUnlock = std::move(showWorkUnlock),
          flush = std::move(flushPendingCommits)](QWidget* page, Json record) {
    return approveOnPage(api, timers, showWorkUnlock, flush, page, std::move(record));
  };
}

}  // namespace qela::app
