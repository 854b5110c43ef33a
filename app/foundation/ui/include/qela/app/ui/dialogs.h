#pragma once
// The app's dialogs, shown through the navigator: a confirmation closes with true only from its
// filled confirming button, with false from "취소" and with no value when tapped outside, which
// callers count as false; an information dialog closes with "확인".

#include <qcoro/qcorotask.h>

#include <QFrame>
#include <QString>

class QPushButton;

namespace qela::app::ui {

class Navigator;

class DialogCard final : public QFrame {
 public:
  DialogCard(const QString& title, const QString& text, QWidget* parent = nullptr);
  // A text button; clicking it closes the dialog with the value.
  QPushButton* addTextButton(const QString& label, QVariant value);
  QPushButton* addFilledButton(const QString& label, QVariant value);
  QString title() const { return m_title; }
  QString text() const { return m_text; }

 private:
  QPushButton* addButton(const QString& label, QVariant value, bool filled);

  QString m_title;
  QString m_text;
  QWidget* m_buttons;
};

QCoro::Task<bool> showConfirmDialog(Navigator& navigator, const QString& title, const QString& text,
                                    const QString& confirmLabel);
QCoro::Task<> showInfoDialog(Navigator& navigator, const QString& title, const QString& text);

}  // namespace qela::app::ui
