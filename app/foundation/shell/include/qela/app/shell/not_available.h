#pragma once
// The page shown in place of a screen whose module has not been joined to the shell yet.

#include <QWidget>

namespace qela::app {

class NotAvailablePage final : public QWidget {
 public:
  // `what` names the screen, e.g. "로그인".
  explicit NotAvailablePage(const QString& what, QWidget* parent = nullptr);
  const QString& what() const { return m_what; }

 private:
  QString m_what;
};

}  // namespace qela::app
