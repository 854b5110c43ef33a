#pragma once
// LockSetupPage: choosing a lock method (PIN, password or pattern; never the system's own
// authentication) and entering its secret twice. The owner's save action stores it; the page
// itself keeps only the first entry, as bytes it wipes, until the second matches it.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "qela/app/applock/lock_method.h"
#include "qela/app/ui/screen_task.h"
#include "qela/secret_bytes.h"

class QVBoxLayout;

namespace qela::app {

class LockSecretField;

class LockSetupPage final : public QWidget {
  Q_OBJECT

 public:
  // Completes when saved; a failure is shown as "잠금을 저장하지 못했습니다. 다시 시도해 주세요.".
  using Save = std::function<QCoro::Task<>(AppLockMethod method, QString secret)>;
  // A screen's save as the Save's task; a screen gone meanwhile ends it with ObjectGone.
  static QCoro::Task<> saveOf(ui::ScreenTask<> work);
  enum class Step { choosing, first, confirm };

  explicit LockSetupPage(Save save, QWidget* parent = nullptr);

  Step step() const { return m_step; }
  std::optional<AppLockMethod> method() const { return m_method; }
  // The tile of a method while choosing (pin, password, pattern), else none.
  QWidget* methodTile(AppLockMethod method) const;
  void choose(AppLockMethod method);
  // "다른 방식 고르기"
  void chooseAgain();
  LockSecretField* secretField() const { return m_field; }
  QString prompt() const { return m_prompt; }

 private:
  void rebuild();
  QCoro::Task<std::optional<QString>> takeFirst(QString text);
  ui::ScreenTask<std::optional<QString>> confirmAndSave(QString text);

  Save m_save;
  Step m_step = Step::choosing;
  std::optional<AppLockMethod> m_method;
  std::optional<SecretBytes> m_first;
  QVBoxLayout* m_layout;
  QWidget* m_body = nullptr;
  LockSecretField* m_field = nullptr;
  QString m_prompt;
};

}  // namespace qela::app
