#pragma once
// OpenFilesPanel: the card of the documents opened now, one entry per opened file with its
// actions, and the note that a plain copy is not protected whenever one of them could make one.
// RecoveryPanel: the card of the copies an earlier run left, each with its three choices, all
// held while the tab is busy. Both are rebuilt from their inputs; they keep no state of their own.

#include <QFrame>
#include <QList>
#include <functional>
#include <vector>

#include "qela/app/files/recovery_record.h"
#include "qela/app/panels/opened_file_entry.h"

class QLabel;
class QPushButton;

namespace qela::app::ui {

inline constexpr const char* kOpenFilesTitle = "열려 있는 파일";
inline constexpr const char* kPlainCopyNote =
    "복사본에는 QELA 보호가 적용되지 않으며, 열려 있는 파일은 닫히지 않습니다.";
inline constexpr const char* kRecoveryTitle = "복구 확인이 필요한 파일";
inline constexpr const char* kRecoveryText =
    "이전 실행의 임시 파일입니다. 저장 여부를 확인하지 못해 보존했습니다. 휴대폰 승인 후 "
    "확인·저장하거나 직접 버릴 수 있습니다.";

using EntryAction = std::function<void(const OpenedFileEntry&)>;
using RecordAction = std::function<void(const RecoverableCopy&)>;

struct OpenFilesActions {
  EntryAction close{};
  EntryAction plainCopy{};
  // A shared file's "열린 파일 보기": opens the file again, which starts its program on the
  // copy already there.
  EntryAction openShared{};
};

// One entry's widgets, for the panels' owners and their tests.
struct OpenFileEntryView {
  QWidget* row = nullptr;
  QLabel* icon = nullptr;
  QLabel* subtitle = nullptr;
  QPushButton* viewButton = nullptr;       // shared files only
  QPushButton* plainCopyButton = nullptr;  // other files only
  QPushButton* mainButton = nullptr;       // the close action, every file
};

class OpenFilesPanel final : public QFrame {
 public:
  OpenFilesPanel(const std::vector<OpenedFileEntry>& files, OpenFilesActions actions,
                 QWidget* parent = nullptr);
  const QList<OpenFileEntryView>& entries() const { return m_entries; }
  // None when every shown file is a received one.
  QLabel* note() const { return m_note; }

 private:
  QList<OpenFileEntryView> m_entries;
  QLabel* m_note = nullptr;
};

struct RecoveryActions {
  RecordAction saveAsPlainFile{};
  RecordAction discard{};
  RecordAction approveAndSave{};
};

struct RecoveryEntryView {
  QWidget* row = nullptr;
  QPushButton* plainFileButton = nullptr;
  QPushButton* discardButton = nullptr;
  QPushButton* approveButton = nullptr;
};

class RecoveryPanel final : public QFrame {
 public:
  RecoveryPanel(const std::vector<RecoverableCopy>& records, bool busy, RecoveryActions actions,
                QWidget* parent = nullptr);
  const QList<RecoveryEntryView>& entries() const { return m_entries; }

 private:
  QList<RecoveryEntryView> m_entries;
};

}  // namespace qela::app::ui
