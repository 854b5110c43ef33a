#pragma once
// ShareCodeDialog ("공유 코드 입력"): asks the recipient of a shared file for the code the owner
// passed on, before the approval starts. Modal, not closed by a tap outside; the code is taken as
// typed, with at least eight characters, and never tested for weakness.

#include <qcoro/qcorotask.h>

#include <QFrame>
#include <QString>
#include <optional>

class QLabel;
class QLineEdit;

namespace qela::app {

namespace ui {
class Navigator;
}

class ShareCodeDialog final : public QFrame {
 public:
  explicit ShareCodeDialog(QWidget* parent = nullptr);

  QLineEdit* field() const { return m_field; }
  QString errorText() const;
  // The filled button and the field's done action: closes with the code when it is long
  // enough, else shows the error and stays.
  void submitShareCode();

  // The code, or none when the user pressed "취소".
  static QCoro::Task<std::optional<QString>> ask(ui::Navigator& navigator);

 private:
  QLineEdit* m_field;
  QLabel* m_error;
};

}  // namespace qela::app
