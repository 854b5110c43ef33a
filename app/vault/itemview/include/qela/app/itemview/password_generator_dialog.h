#pragma once
// PasswordGeneratorDialog ("비밀번호 만들기"): a length from 12 to 40 (20 at first) and two
// switches, digits and symbols (both on); every change generates a new password at once. The
// password is shown in clear but cannot be selected, so it never reaches the X11 selection.

#include <QCoro/QCoroTask>
#include <QFrame>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;

namespace qela::app {

class PasswordGeneratorDialog final : public QFrame {
 public:
  explicit PasswordGeneratorDialog(QWidget* parent = nullptr);
  ~PasswordGeneratorDialog() override;

  QString password() const { return m_password; }
  QSlider* lengthSlider() const { return m_length; }
  QCheckBox* digitsSwitch() const { return m_digits; }
  QCheckBox* symbolsSwitch() const { return m_symbols; }
  QPushButton* regenerateButton() const { return m_again; }
  QPushButton* useButton() const { return m_use; }
  QLabel* lengthLine() const { return m_lengthLine; }

 private:
  void generate();

  QString m_password;
  QLabel* m_shown;
  QLabel* m_lengthLine;
  QSlider* m_length;
  QCheckBox* m_digits;
  QCheckBox* m_symbols;
  QPushButton* m_again;
  QPushButton* m_use;
};

// The password chosen, or none when the dialog was dismissed.
QCoro::Task<std::optional<QString>> showPasswordGenerator(QWidget* over);

}  // namespace qela::app
