#pragma once
// The "기록" tab: the account's approval sessions as the service keeps them, one card each, with
// the file, for a share grant its recipient and conditions, the outcome and the start time.
// It only reads.

#include <QColor>
#include <QString>
#include <QWidget>

#include "qela/app/file_list/file_list_rows.h"
#include "qela/app/ui/list_handle.h"

namespace qela::app {

class ApiClient;
class FileListView;
struct ShellTab;

// "QR 스캔 대기", "파일 열람 완료", ...; an unknown status as it stands.
QString approvalStatusLabel(const QString& status);
QColor approvalStatusColor(const QString& status);
// "24시간 · 최대 3회 열람"; empty unless the record's `share_request` is an object.
QString shareConditionsText(const FileRow& record);

class ShareStatusChip final : public QWidget {
  Q_OBJECT

 public:
  ShareStatusChip(const QString& status, bool shareGrant, QWidget* parent = nullptr);
  QString label() const { return m_label; }
  QColor color() const { return m_color; }

 private:
  QString m_label;
  QColor m_color;
};

// The content of one record's card.
QWidget* historyRecordCard(const FileRow& record);

class HistoryTab final : public QWidget {
  Q_OBJECT

 public:
  HistoryTab(ApiClient& api, ui::ListKey listKey = {}, QWidget* parent = nullptr);
  FileListView* list() const { return m_list; }

 private:
  FileListView* m_list;
};

// GET /v1/history; the reply must be a list.
QCoro::Task<FileRows> fetchHistory(ApiClient& api);

ShellTab historyTab(ApiClient& api);

}  // namespace qela::app
