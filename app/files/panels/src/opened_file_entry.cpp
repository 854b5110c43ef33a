/*
 * Turns an open file's record into the flat entry the panels draw, and words that entry for the
 * user. The subtitle shows the file's own message when it has one that is not empty, and otherwise
 * falls back to the status line, whose checks run in order of priority: shared, read-only, save
 * status, last save.
 */
#include "qela/app/panels/opened_file_entry.h"

#include "qela/app/file_list/file_list_rows.h"

namespace qela::app::ui {

OpenedFileEntry openedFileEntry(const OpenedFile& file) {
  OpenedFileEntry entry;
  entry.fileId = file.fileId;
  entry.copyPath = file.copyPath;
  entry.displayName = QString::fromStdString(file.displayName);
  entry.status = file.status;
  entry.message = file.message;
  entry.readOnly = file.readOnly;
  entry.shared = file.shared;
  entry.closing = file.closing;
  entry.saveInFlight = file.saveInFlight != nullptr;
  entry.revision = headerRevision(file.header);
  entry.lastSavedMs = file.lastSavedMs;
  return entry;
}

QString openedFileStatusLine(const OpenedFileEntry& entry) {
  if (entry.shared) return QStringLiteral("공유 파일 · 읽기 전용");
  if (entry.readOnly) {
    return QStringLiteral("열람 중 · 편집하려면 복사본을 저장한 뒤 다시 보호해 주세요");
  }
  switch (entry.status) {
    case OpenedFileStatus::saving:
      return QStringLiteral("보호파일에 저장하는 중…");
    case OpenedFileStatus::saveFailed:
      return QStringLiteral("저장 실패 · 수정본은 남아 있습니다");
    case OpenedFileStatus::editing:
      break;
  }
  if (!entry.lastSavedMs) return QStringLiteral("편집 중 · 저장하면 자동으로 다시 보호합니다");
  // The milliseconds are divided by 1000 because the formatter takes seconds: 1772669220000
  // becomes 1772669220.0.
  return QStringLiteral("저장됨 · %1번째 버전 · %2")
      .arg(entry.revision)
      .arg(formatShortDateTime(static_cast<double>(*entry.lastSavedMs) / 1000.0));
}

QString openedFileSubtitle(const OpenedFileEntry& entry) {
  if (entry.message && !entry.message->isEmpty()) return *entry.message;
  return openedFileStatusLine(entry);
}

}  // namespace qela::app::ui
