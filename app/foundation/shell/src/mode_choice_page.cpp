/*
 * Lets the user choose between server and standalone mode with two cards and a confirm button.
 * select() keeps the choice in m_selected, and refresh() derives the cards and the button from it
 * and from m_busy, so a change to either has to be followed by refresh(). confirmModeChoice()
 * hands the choice to the AppModeStore, and this page may be replaced during that very call.
 */
#include "qela/app/shell/mode_choice_page.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "qela/app/ui/components.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/still_shown.h"

Q_LOGGING_CATEGORY(lcModeChoice, "qela.app.shell.modechoice", QtWarningMsg)

namespace qela::app {
namespace {

constexpr int kMaxWidth = 720;

ui::ChoiceCardOptions optionFor(AppMode mode) {
  switch (mode) {
    case AppMode::server:
      return {
          .headline = appModeLabel(mode),
          .title = QStringLiteral("휴대폰에서 승인해 파일 열기"),
          .subtitle = QStringLiteral("인터넷이나 기관 내부망에 연결해서 씁니다"),
          .bullets = {QStringLiteral("보호 암호는 이 PC에서만 씁니다. 서버는 이 암호를 알 수 "
                                     "없고, 암호로 잠긴 파일 열쇠만 보관합니다."),
                      QStringLiteral("파일을 열 때 등록한 휴대폰으로 QR을 승인합니다."),
                      QStringLiteral("PC를 잃어버리면 바로 막을 수 있고, 열람 기록이 남습니다.")}};
    case AppMode::standalone:
      return {
          .headline = appModeLabel(mode),
          .title = QStringLiteral("이 PC에서 보호 암호로 파일 열기"),
          .subtitle = QStringLiteral("인터넷 없이 이 PC 안에서만 씁니다"),
          .bullets = {QStringLiteral("파일과 열쇠가 모두 이 PC 안에 있어, 휴대폰이나 네트워크 "
                                     "없이 보호 암호로 엽니다."),
                      QStringLiteral("보호 암호는 15자 이상으로 정합니다. 잊으면 열 수 없습니다."),
                      QStringLiteral("잃어버린 PC를 원격으로 막을 수는 없습니다.")}};
  }
  // Reached only by a value that matches neither case.
  return {};
}

}  // namespace

ModeChoicePage::ModeChoicePage(AppModeStore& store, QWidget* parent)
    : QWidget(parent), m_store(store) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  ui::styleScrollBars(scroll);
  outer->addWidget(scroll);

  auto* viewport = new QWidget(scroll);
  auto* centring = new QHBoxLayout(viewport);
  auto* body = new QWidget(viewport);
  body->setMaximumWidth(kMaxWidth);
  centring->addStretch(1);
  // Stretch 100 against 1 on each side gives the body nearly the whole width until it reaches
  // kMaxWidth; the side stretches then share the rest. Margins aside, a viewport of 1000 leaves
  // 280, so 140 on each side.
  centring->addWidget(body, 100);
  centring->addStretch(1);
  scroll->setWidget(viewport);

  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 40, 24, 40);
  column->setSpacing(16);
  auto* heading = new QLabel(QStringLiteral("QELA를 어떤 방식으로 쓰시겠어요?"), body);
  heading->setWordWrap(true);
  heading->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold;"));
  column->addWidget(heading);
  auto* hint = new QLabel(QStringLiteral("나중에 설정에서 바꿀 수 있습니다."), body);
  hint->setStyleSheet(QStringLiteral("color: #5E6069;"));
  column->addWidget(hint);
  column->addSpacing(8);

  m_serverCard = new ui::ChoiceCard(optionFor(AppMode::server), body);
  m_standaloneCard = new ui::ChoiceCard(optionFor(AppMode::standalone), body);
  column->addWidget(m_serverCard);
  column->addWidget(m_standaloneCard);
  column->addSpacing(8);

  m_confirm = new QPushButton(body);
  m_confirm->setObjectName(QStringLiteral("filledButton"));
  m_confirm->setMinimumHeight(48);
  m_confirm->setStyleSheet(QStringLiteral(
      "QPushButton { background: #F5B700; color: #1F1A10; border-radius: 12px; font-weight: bold; "
      "font-size: 15px; } QPushButton:disabled { background: #E6E4DE; color: #9A9CA3; }"));
  connect(m_confirm, &QPushButton::clicked, this,
          [this] { detach(confirmModeChoice(), "mode choice"); });
  column->addWidget(m_confirm);
  column->addStretch(1);
  // Gives the button its first text and the cards their tap actions.
  refresh();
}

ui::ChoiceCard* ModeChoicePage::card(AppMode mode) const {
  // Any mode other than server leads to the standalone card.
  return mode == AppMode::server ? m_serverCard : m_standaloneCard;
}

void ModeChoicePage::select(AppMode mode) {
  // While a choice is being stored the selection stays fixed, so the marked card is the one handed
  // to the store.
  if (m_busy) return;
  m_selected = mode;
  refresh();
}

void ModeChoicePage::refresh() {
  for (AppMode mode : {AppMode::server, AppMode::standalone}) {
    card(mode)->setSelected(m_selected == mode);
    // The cards get an empty action while busy, and the refresh() after the store call puts the
    // selecting one back.
    card(mode)->setTapAction(m_busy ? ui::Action{} : ui::Action{[this, mode] { select(mode); }});
  }
  if (m_selected) {
    m_confirm->setText(appModeLabel(*m_selected) + QStringLiteral("으로 시작"));
    m_confirm->setEnabled(!m_busy);
  } else {
    m_confirm->setText(QStringLiteral("방식을 골라 주세요"));
    m_confirm->setEnabled(false);
  }
}

ui::ScreenTask<> ModeChoicePage::confirmModeChoice() {
  if (!m_selected || m_busy) co_return;
  // Raised before the store call, so a second confirmation returns at the check above.
  m_busy = true;
  refresh();
  // Storing the mode makes the gate replace this page at once, with no wait between: so it is
  // checked again afterwards.
  const ui::StillShown shown(this);
  const auto stored = m_store.setAppMode(*m_selected);
  if (!stored.ok()) qCWarning(lcModeChoice) << "the chosen mode could not be stored";
  if (!shown()) co_return;
  // Reached only if the page is still shown, for example when storing failed. The cards and the
  // button work again, and the selection is kept for another try.
  m_busy = false;
  refresh();
}

}  // namespace qela::app
