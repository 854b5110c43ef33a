/*
 * Builds the small widgets the account pages are assembled from, so that look and object names are
 * set in one place. The helpers build on one another: a labelled field is a plain caption plus a
 * styled field, and helper text is a plain label with its own style. The submit button keeps its
 * label apart from the text on display, which lets it go blank and come back.
 */
#include "form.h"

#include <QHBoxLayout>
#include <QScrollArea>

#include "qela/app/ui/card_button.h"
#include "qela/app/ui/form_controls.h"

namespace qela::app {

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Without this Qt would guess the format, and a text containing markup, such as one with an
  // address from the settings in it, could be rendered as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QLabel* helperLabel(const QString& text, QWidget* parent) {
  auto* label = plainLabel(text, parent);
  label->setStyleSheet(QStringLiteral("color: #6B6E76; font-size: 12px;"));
  return label;
}

QLineEdit* styledField(const QString& accessibleName, const char* name, bool secret,
                       QWidget* parent) {
  QLineEdit* field =
      ui::textField(accessibleName, parent, secret ? ui::FieldEcho::secret : ui::FieldEcho::plain);
  field->setObjectName(QString::fromUtf8(name));
  return field;
}

QLineEdit* addField(QVBoxLayout* column, const QString& label, const char* name, bool secret,
                    QWidget* parent) {
  auto* caption = plainLabel(label, parent);
  // The caption's object name follows from the field's: codeField gets codeFieldLabel.
  caption->setObjectName(QString::fromUtf8(name) + QStringLiteral("Label"));
  column->addWidget(caption);
  QLineEdit* field = styledField(label, name, secret, parent);
  column->addWidget(field);
  return field;
}

QPushButton* textButton(const QString& label, const char* name, QWidget* parent) {
  QPushButton* b = ui::cardButton(label, false, parent);
  b->setObjectName(QString::fromUtf8(name));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

ProgressButton::ProgressButton(const QString& label, const char* name, QWidget* parent)
    : QPushButton(label, parent), m_label(label) {
  setObjectName(QString::fromUtf8(name));
  setMinimumHeight(40);
  setStyleSheet(
      QStringLiteral("QPushButton { background: #F5B700; color: #1F1A10; border-radius: 10px; "
                     "padding: 8px 18px; font-weight: bold; }"
                     "QPushButton:disabled { background: #E6E4DE; color: #9A9CA3; }"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  m_ring = new QProgressBar(this);
  // An equal minimum and maximum of zero puts QProgressBar into its moving busy display, as the
  // length of the work is unknown.
  m_ring->setRange(0, 0);
  m_ring->setTextVisible(false);
  m_ring->setFixedSize(36, 6);
  m_ring->hide();
  row->addWidget(m_ring, 0, Qt::AlignCenter);
}

// While busy the new label is only stored, since showing it would put text over the ring;
// setBusy(false) displays it.
void ProgressButton::setLabel(const QString& label) {
  m_label = label;
  if (!m_busy) setText(label);
}

void ProgressButton::setBusy(bool busy) {
  m_busy = busy;
  setText(busy ? QString() : m_label);
  m_ring->setVisible(busy);
  // Ending the busy state always enables the button. A page with further conditions has to call
  // setEnabled() after this.
  setEnabled(!busy);
}

QWidget* centredColumn(QWidget* content, int maxWidth, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* host = new QWidget(scroll);
  auto* row = new QHBoxLayout(host);
  content->setParent(host);
  content->setMaximumWidth(maxWidth);
  row->addStretch(1);
  // Width is shared 1:100:1, so in a narrow window the content gets about 98 percent. Once it
  // reaches maxWidth, the rest goes to both sides equally and keeps it centred.
  row->addWidget(content, 100);
  row->addStretch(1);
  scroll->setWidget(host);
  return scroll;
}

}  // namespace qela::app
