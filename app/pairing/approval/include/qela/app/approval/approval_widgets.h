#pragma once
// The two moving parts of the approval page: the countdown of the session window and the
// indicator of the three steps (scan, approve on the phone, the action itself).

#include <QLabel>
#include <QString>
#include <QWidget>

class QProgressBar;

namespace qela::app {

// "n초" in large figures over a bar filled to n/30; error-coloured from 10 seconds down.
class ApprovalCountdown final : public QWidget {
 public:
  static constexpr int kWarnFrom = 10;

  explicit ApprovalCountdown(int secondsLeft, QWidget* parent = nullptr);
  int secondsLeft() const { return m_seconds; }
  bool isWarning() const { return m_seconds <= kWarnFrom; }
  QLabel* figure() const { return m_figure; }
  QProgressBar* bar() const { return m_bar; }

 private:
  int m_seconds;
  QLabel* m_figure;
  QProgressBar* m_bar;
};

// One step of the indicator; its accessible name is "n단계 label", and the current step reads
// as selected to assistive technology.
class ApprovalStep final : public QWidget {
  Q_OBJECT

 public:
  enum class State { done, current, later };
  ApprovalStep(int number, const QString& label, State state, QWidget* parent = nullptr);
  State state() const { return m_state; }

 private:
  State m_state;
};

class ApprovalStepIndicator final : public QWidget {
 public:
  // `current` is 0, 1 or 2; with `allDone` every step shows its check mark.
  ApprovalStepIndicator(int current, bool allDone, const QString& lastLabel,
                        QWidget* parent = nullptr);
};

}  // namespace qela::app
