#pragma once
// A pushed page: an app bar with a back button and a title over the page's body. The back
// button is the navigator's back action: it closes the page without a result unless the page's
// back guard keeps it.

#include <QWidget>

class QToolButton;

namespace qela::app::ui {

class AppBarPage : public QWidget {
 public:
  AppBarPage(const QString& title, QWidget* parent = nullptr);
  // Puts the body under the app bar; called once by the page.
  void setBody(QWidget* body);
  QToolButton* backButton() const { return m_back; }
  QString title() const { return m_title; }

 private:
  QString m_title;
  QToolButton* m_back;
};

}  // namespace qela::app::ui
