#pragma once
// The two dialogs of protecting, shown over the navigator: the confirmation before a batch
// (where the containers go, whether the sources are deleted afterwards) and the results of a
// batch with the buttons that show each container and source in the file manager.

#include <qcoro/qcorotask.h>

#include <QFrame>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "qela/app/files/protect_files.h"
#include "qela/app/files/reveal_in_explorer.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/screen_task.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

namespace qela::app {

namespace ui {
class Navigator;
}

struct ProtectChoice {
  bool deleteSource = false;
  std::optional<QString> outputFolder;  // files mode only
};

// "이 파일을 보호할까요?": 420 wide. Closes with its choice from "보호하기" only.
class ProtectConfirmDialog final : public QFrame {
 public:
  ProtectConfirmDialog(ui::FilePicker& files, const QStringList& names, bool folderMode,
                       std::optional<QString> outputFolder, QWidget* parent = nullptr);

  QString title() const { return m_title; }
  bool deleteSource() const;
  const std::optional<QString>& outputFolder() const { return m_outputFolder; }
  // The user's actions, as the buttons run them.
  void toggleOriginalOptions();
  void setDeleteSource(bool on);
  void changeOutputFolder();

 private:
  ui::ScreenTask<> pickOutputFolder();
  void showOutputFolder();
  void showDeleteChoice();

  ui::FilePicker& m_files;
  QString m_title;
  std::optional<QString> m_outputFolder;
  QLabel* m_folderLabel = nullptr;
  QLabel* m_deleteLine;
  QPushButton* m_optionsToggle;
  QWidget* m_options;
  QCheckBox* m_deleteBox;
  bool m_picking = false;
};

QCoro::Task<std::optional<ProtectChoice>> showProtectConfirmDialog(
    ui::Navigator& navigator, ui::FilePicker& files, QStringList names, bool folderMode,
    std::optional<QString> outputFolder);

// The results of one batch, 440 wide; "확인" closes it.
// Both dialogs make the rows of a long list (names, result entries) a page at a time, as the list
// is scrolled near its end.
inline constexpr std::size_t kRowsPerPage = 50;

class ProtectResultDialog final : public QFrame {
 public:
  ProtectResultDialog(std::vector<ProtectResult> results, RevealRoutes reveal,
                      QWidget* parent = nullptr);

  QString title() const { return m_title; }
  // The line shown when a location could not be opened; empty while none is shown.
  QString errorLine() const;
  // What the reveal buttons run.
  void reveal(const QString& path);

 private:
  ui::ScreenTask<> revealPath(QString path);
  void addRevealButtons(QWidget* row, const ProtectResult& result);
  QWidget* resultEntry(const ProtectResult& result, QWidget* parent);

  RevealRoutes m_reveal;
  QString m_title;
  QLabel* m_error;
};

// Shows the result dialog; the task ends when it closes, and nobody needs to wait for it.
QCoro::Task<> showProtectResultDialog(ui::Navigator& navigator, std::vector<ProtectResult> results,
                                      RevealRoutes reveal);

}  // namespace qela::app
