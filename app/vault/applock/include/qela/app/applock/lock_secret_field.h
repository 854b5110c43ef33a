#pragma once
// LockSecretField: where a lock secret is entered, for setting a lock up, unlocking and
// confirming the current lock. A pattern is drawn on the pad and submitted when the drag ends;
// a PIN or password is typed into an obscured field (PIN: ASCII digits, at most 12; password:
// at most 64 UTF-16 units, Korean through the input method included) and submitted by Enter or
// the button. The field hands the text to its owner's action, one at a time, and shows the
// message the action returns; it stores nothing.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "qela/app/applock/lock_method.h"
#include "qela/app/ui/screen_task.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace qela::app {

class PatternPad;

class LockSecretField final : public QWidget {
  Q_OBJECT

 public:
  // The entered text to the message to show (none: nothing to show).
  using Submit = std::function<QCoro::Task<std::optional<QString>>(QString text)>;
  // A screen's answer as the action's task; a screen gone meanwhile ends it with ObjectGone.
  static QCoro::Task<std::optional<QString>> answerOf(ui::ScreenTask<std::optional<QString>> work);

  LockSecretField(AppLockMethod method, Submit action, const QString& buttonLabel,
                  const QString& identity, QWidget* parent = nullptr);

  AppLockMethod method() const { return m_method; }
  const QString& identity() const { return m_identity; }
  bool isBusy() const { return m_busy; }
  QString message() const;
  // The text field (none for a pattern) and the button under it.
  QLineEdit* textField() const { return m_edit; }
  QPushButton* submitButton() const { return m_button; }
  PatternPad* patternPad() const { return m_pad; }

  // What Enter, the button and a finished pattern do.
  ui::ScreenTask<> submit(QString text);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void renewPad();
  void setBusy(bool busy);

  AppLockMethod m_method;
  Submit m_submit;
  QString m_identity;
  QVBoxLayout* m_column;
  QLineEdit* m_edit = nullptr;
  QPushButton* m_button = nullptr;
  PatternPad* m_pad = nullptr;
  int m_padCounter = 0;
  QProgressBar* m_progress;
  QLabel* m_message;
  bool m_busy = false;
};

}  // namespace qela::app
