#pragma once
// The form pieces the account pages share: captions, fields, buttons and the submit button
// that turns into a progress ring while its page works.

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

namespace qela::app {

// The shortest password the service accepts, in UTF-16 code units as it counts them.
inline constexpr qsizetype kMinPasswordUnits = 10;

QLabel* plainLabel(const QString& text, QWidget* parent);
QLabel* helperLabel(const QString& text, QWidget* parent);
// A field in the pages' look; `secret` fields are obscured and kept from input methods.
QLineEdit* styledField(const QString& accessibleName, const char* name, bool secret,
                       QWidget* parent);
// A labelled field added to `column`; `secret` fields are obscured and kept from input methods.
QLineEdit* addField(QVBoxLayout* column, const QString& label, const char* name, bool secret,
                    QWidget* parent);
QPushButton* textButton(const QString& label, const char* name, QWidget* parent);

// The filled submit button; while busy it shows only a small progress ring and is disabled.
class ProgressButton final : public QPushButton {
 public:
  ProgressButton(const QString& label, const char* name, QWidget* parent);
  void setLabel(const QString& label);
  void setBusy(bool busy);
  bool isBusy() const { return m_busy; }
  bool showsRing() const { return !m_ring->isHidden(); }

 private:
  QString m_label;
  QProgressBar* m_ring;
  bool m_busy = false;
};

// The width-capped card column of a pushed page, centred in a scroll area.
QWidget* centredColumn(QWidget* content, int maxWidth, QWidget* parent);

}  // namespace qela::app
