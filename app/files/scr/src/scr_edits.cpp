// The host's edit sessions: saving an opened copy into the next revision, registering that
// revision with the service under the approval that opened the file, and confirming it at the
// host. Until the confirmation the save is kept (keptSave here, and at the host across runs), so
// a refused registration, a missing echo or a failed confirmation loses nothing: the same
// registration is sent again, or the replaced revision is approved again and the kept save
// committed under the new approval.

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/scr/scr_file_controller.h"

namespace qela::app {

using channels::ChannelMap;
using channels::ChannelValue;

namespace {

ChannelMap withEditId(ChannelMap reply, const QString& editId) {
  reply.insert_or_assign("editId", editId.toStdString());
  return reply;
}

}  // namespace

ui::ScreenTask<> ScrFileController::runOperation(std::function<bool()> precondition, Steps steps,
                                                 QString defaultText) {
  // 1.
  const ScrOperationScope scope = beginScrOperation();
  // 2.
  if (m_busy || (precondition && !precondition())) co_return;
  // 3.
  m_lastScope = scope;
  m_busy = true;
  m_infoText.reset();
  m_errorText.reset();
  notify();
  // 4.
  std::exception_ptr failure;
  try {
    ui::ScreenTask<> running = steps(*this, scope);
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  // 5.
  if (failure) reportScrError(failure, scope, defaultText);
  // 6.
  if (scopeStillValid(scope)) {
    m_busy = false;
    notify();
  }
}

ui::ScreenTask<> ScrFileController::reloadScrEdits() {
  // 1. A closed page or a missing access is the caller's to handle.
  const ScrOperationScope scope = beginScrOperation();
  m_lastScope = scope;
  std::exception_ptr failure;
  try {
    // 2.
    std::vector<ChannelMap> list = co_await m_channel.scrListEdits();
    requireSameScope(scope);
    // 3. One bad entry and the whole list is refused: the shown list stays as it was.
    for (const ChannelMap& entry : list) {
      (void)requireText(entry, "editId");
      (void)requireText(entry, "protectedPath");
      (void)requireMap(memberOf(entry, "target"));
    }
    // 4.
    m_lastScope = scope;
    m_edits = std::move(list);
    notify();
  } catch (...) {
    failure = std::current_exception();
  }
  // 5.
  if (failure) {
    reportScrError(failure, scope,
                   QStringLiteral("수정본을 확인하지 못했습니다. 다시 확인해 주세요."));
  }
}

ui::ScreenTask<> ScrFileController::saveScrEdit(QString editId) {
  const ScrOperationScope current = beginScrOperation();
  if (m_busy) co_return;
  m_lastScope = current;
  if (m_keptSave) {
    const ChannelValue* kept = memberOf(*m_keptSave, "editId");
    if (kept != nullptr && kept->asString() != nullptr &&
        *kept->asString() == editId.toStdString()) {
      co_await retryScrSaveRegistration();
      co_return;
    }
    m_errorText = QStringLiteral("먼저 보관 중인 수정본의 서버 등록을 확인해 주세요.");
    notify();
    co_return;
  }
  Steps steps = [editId](ScrFileController& self, ScrOperationScope scope) -> ui::ScreenTask<> {
    // 1.
    const ChannelMap status = co_await self.m_channel.scrEditStatus(editId);
    self.requireSameScope(scope);
    // 2.
    if (isTrueMember(status, "authorizationExpired")) {
      throw FormatError("수정본을 저장하려면 다시 승인해 주세요.");
    }
    // 3. Nothing to save: neither the host nor the service hears of it.
    if (!isTrueMember(status, "changed") && !isTrueMember(status, "savePending")) {
      self.m_infoText = QStringLiteral("저장할 변경 사항이 없습니다.");
      self.notify();
      co_return;
    }
    // 4. From the host's reply on, the save is kept until the host confirmed it.
    ChannelMap saved = co_await self.m_channel.scrSaveEdit(editId);
    self.requireSameScope(scope);
    self.m_keptSave = withEditId(std::move(saved), editId);
    // 5.
    co_await self.registerScrSave(scope);
  };
  ui::ScreenTask<> running = runOperation(
      {}, std::move(steps), QStringLiteral("수정본을 저장하지 못했습니다. 수정본은 보관됩니다."));
  co_await std::move(running);
}

ui::ScreenTask<> ScrFileController::registerScrSave(ScrOperationScope scope) {
  // 1.
  if (!m_keptSave) throw FormatError("저장할 수정본이 없습니다.");
  // 2. Everything is checked before anything is sent; a copy, since keptSave may be cleared
  // by a change of scope during the waits below.
  const ChannelMap kept = *m_keptSave;
  const QString editId = QString::fromStdString(requireText(kept, "editId"));
  const ChannelMap target = requireMap(memberOf(kept, "target"));
  const ChannelMap& sourceTarget = requireMap(memberOf(kept, "sourceTarget"));
  (void)requireText(kept, "candidatePath");
  (void)requireText(kept, "backupPath");
  const QString previousHash = QString::fromStdString(requireText(sourceTarget, "file_sha256"));
  // 3.
  requireSameScope(scope);
  const ChannelMap header = requireMap(memberOf(kept, "header"));
  const ChannelMap manifest = requireMap(memberOf(kept, "manifest"));
  const QString requestId = QString::fromStdString(requireText(kept, "requestId"));
  // 4. The revision is registered under the approval that opened the file, and only on top of
  // the revision it replaced.
  std::optional<QString> sessionId(requestId);
  std::optional<QString> expectedPrevious(previousHash);
  (void)co_await postSecurityFile(header, manifest, target, std::move(sessionId),
                                  std::move(expectedPrevious));
  // 5.
  requireSameScope(scope);
  const ChannelMap confirm = co_await m_channel.scrConfirmSave(editId, target);
  requireSameScope(scope);
  // 6.
  if (!isTrueMember(confirm, "confirmed")) {
    throw FormatError("서버에 등록됐지만 로컬 저장 확인에 실패했습니다. 수정본을 보관하세요.");
  }
  // 7.
  m_keptSave.reset();
  m_infoText = QStringLiteral("수정본을 저장했어요.");
  notify();
  // 8.
  co_await reloadScrEdits();
}

ui::ScreenTask<> ScrFileController::retryScrSaveRegistration() {
  std::function<bool()> precondition = [this] { return m_keptSave.has_value(); };
  Steps steps = [](ScrFileController& self, ScrOperationScope scope) -> ui::ScreenTask<> {
    co_await self.registerScrSave(scope);
  };
  ui::ScreenTask<> running =
      runOperation(std::move(precondition), std::move(steps),
                   QStringLiteral("서버 등록에 실패했습니다. 수정본은 보관됩니다."));
  co_await std::move(running);
}

ui::ScreenTask<> ScrFileController::registerKeptScrSave(QString editId) {
  std::function<bool()> precondition = [this] { return !approvalActive() && !m_keptSave; };
  Steps steps = [editId](ScrFileController& self, ScrOperationScope scope) -> ui::ScreenTask<> {
    // 1.
    ChannelMap pending = co_await self.m_channel.scrPendingSave(editId);
    self.requireSameScope(scope);
    // 2.
    self.m_keptSave = withEditId(std::move(pending), editId);
    // 3.
    co_await self.registerScrSave(scope);
  };
  ui::ScreenTask<> running = runOperation(
      std::move(precondition), std::move(steps),
      QStringLiteral(
          "보관한 저장 결과를 등록하지 못했습니다. 원래 저장 대상을 다시 승인해 주세요."));
  co_await std::move(running);
}

ui::ScreenTask<> ScrFileController::reapproveScrSaveTarget(QString editId) {
  BeginCall begin = [this, editId] { return m_channel.scrBeginSaveRecovery(editId); };
  ui::ScreenTask<> starting = beginScrApproval(std::move(begin));
  co_await std::move(starting);
}

ui::ScreenTask<> ScrFileController::closeScrEdit(QString editId) {
  Steps steps = [editId](ScrFileController& self, ScrOperationScope scope) -> ui::ScreenTask<> {
    // 1.
    const ChannelMap reply = co_await self.m_channel.scrCloseEdit(editId);
    self.requireSameScope(scope);
    // 2. The host keeps a copy with unsaved changes; so does the page.
    if (!isTrueMember(reply, "closed")) {
      throw FormatError("수정본이 남아 있어 파일을 닫지 못했습니다. 복구 목록에서 확인해 주세요.");
    }
    // 3.
    self.m_infoText = QStringLiteral("파일을 닫았어요.");
    if (self.m_openedEdit) {
      const ChannelValue* opened = memberOf(*self.m_openedEdit, "editId");
      if (opened != nullptr && opened->asString() != nullptr &&
          *opened->asString() == editId.toStdString()) {
        self.m_openedEdit.reset();
      }
    }
    self.notify();
    // 4.
    co_await self.reloadScrEdits();
  };
  ui::ScreenTask<> running = runOperation(
      {}, std::move(steps), QStringLiteral("파일을 닫지 못했습니다. 수정본을 확인해 주세요."));
  co_await std::move(running);
}

}  // namespace qela::app
