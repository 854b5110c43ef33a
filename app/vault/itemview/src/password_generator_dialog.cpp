/*
 * Shows a generated password with controls for its length and character kinds, and returns the one
 * accepted. The length slider, both switches and the button for another password lead to
 * generate(), which reads the controls afresh and updates the labels. The accept button closes the
 * dialog through the navigator with the current password, and showPasswordGenerator, waiting on
 * that dialog, turns the answer into an optional text.
 */
#include "qela/app/itemview/password_generator_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "qela/app/items/password_generator.h"
#include "qela/app/items/vault_item.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {

PasswordGeneratorDialog::PasswordGeneratorDialog(QWidget* parent) : QFrame(parent) {
  // The navigator draws the dialog's card under it.
  setObjectName(QStringLiteral("qelaGeneratorDialog"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  auto* title = new QLabel(QStringLiteral("비밀번호 만들기"), this);
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  column->addWidget(title);

  auto* content = new QWidget(this);
  // A fixed width keeps the dialog from changing size as the password grows from 12 to 40
  // characters.
  content->setFixedWidth(380);
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  m_shown = new QLabel(content);
  m_shown->setTextFormat(Qt::PlainText);
  m_shown->setTextInteractionFlags(Qt::NoTextInteraction);
  m_shown->setWordWrap(true);
  QFont mono = m_shown->font();
  mono.setFamilies({QStringLiteral("monospace")});
  // The hint makes Qt look for another fixed-width font when the named family is not installed.
  mono.setStyleHint(QFont::TypeWriter);
  mono.setPointSize(18);
  m_shown->setFont(mono);
  inner->addWidget(m_shown);
  m_lengthLine = new QLabel(content);
  inner->addWidget(m_lengthLine);
  m_length = new QSlider(Qt::Horizontal, content);
  m_length->setRange(kGeneratorMinLength, kGeneratorMaxLength);
  m_length->setSingleStep(1);
  m_length->setPageStep(1);
  m_length->setValue(kGeneratorDefaultLength);
  ui::styleSlider(m_length);
  inner->addWidget(m_length);
  m_digits = ui::switchBox(QStringLiteral("숫자 넣기"), content);
  m_digits->setChecked(true);
  m_symbols = ui::switchBox(QStringLiteral("기호 넣기"), content);
  m_symbols->setChecked(true);
  inner->addWidget(m_digits);
  inner->addWidget(m_symbols);
  column->addWidget(content);

  auto* buttons = new QWidget(this);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 6, 0, 0);
  row->addStretch(1);
  m_again = ui::cardButton(QStringLiteral("다시 만들기"), false, buttons);
  m_use = ui::cardButton(QStringLiteral("이 비밀번호 쓰기"), true, buttons);
  m_use->setDefault(true);
  row->addWidget(m_again);
  row->addWidget(m_use);
  column->addWidget(buttons);

  // Connected after the starting values are set, so setValue and setChecked above do not run
  // generate() while the dialog is half built. The direct call at the end of the constructor makes
  // the first password.
  connect(m_length, &QSlider::valueChanged, this, [this] { generate(); });
  connect(m_digits, &QCheckBox::toggled, this, [this] { generate(); });
  connect(m_symbols, &QCheckBox::toggled, this, [this] { generate(); });
  connect(m_again, &QPushButton::clicked, this, [this] { generate(); });
  connect(m_use, &QPushButton::clicked, this, [this] {
    // Looked up at the click, since the dialog is created without a parent and comes under a
    // navigator when it is shown. The password passed here is the answer showPasswordGenerator
    // waits for.
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this, m_password);
  });
  generate();
}

PasswordGeneratorDialog::~PasswordGeneratorDialog() { wipeText(m_password); }

// Takes its settings from the widgets alone, so no second copy of them can fall out of step. At
// length 20 the line below the password reads "길이 20자".
void PasswordGeneratorDialog::generate() {
  wipeText(m_password);
  m_password = generatePassword(m_digits->isChecked(), m_length->value(), m_symbols->isChecked());
  m_shown->setText(m_password);
  m_lengthLine->setText(QStringLiteral("길이 ") + QString::number(m_length->value()) +
                        QStringLiteral("자"));
}

QCoro::Task<std::optional<QString>> showPasswordGenerator(QWidget* over) {
  ui::Navigator* navigator = ui::Navigator::of(over);
  // Having no navigator to show the dialog on counts the same as a dismissal.
  if (!navigator) co_return std::nullopt;
  const QVariant answer = co_await navigator->showDialog(new PasswordGeneratorDialog);
  // An invalid answer means the dialog closed without a password, which is kept apart from a text.
  if (!answer.isValid()) co_return std::nullopt;
  co_return answer.toString();
}

}  // namespace qela::app
