/*
 * Fetches a partner's referral summary and shows the code, the counts and the won amounts, with
 * buttons to copy the code and the link. load() is the one path through the states: it shows a
 * busy ring, awaits the reply and ends in failed, notPartner or partner, each with a new body that
 * present() swaps in. The button pointers belong to the body on show, so load() clears them before
 * the swap.
 */
#include "qela/app/account/referral_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "form.h"
#include "qela/app/account/account_api.h"
#include "qela/app/services/json_text.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/still_shown.h"

namespace qela::app {
namespace {

// The result refers into reply, or to one shared null when the key is missing, so it must not
// outlive reply.
const Json& member(const Json& reply, const char* key) {
  static const Json kNull;
  auto it = reply.find(key);
  return it == reply.end() ? kNull : *it;
}

QWidget* centred(QWidget* widget) {
  auto* host = new QWidget;
  auto* column = new QVBoxLayout(host);
  column->addStretch(1);
  column->addWidget(widget, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return host;
}

}  // namespace

// Fractions are cut, not rounded, and anything but a number gives "0원": 1234567.9 becomes
// "1,234,567원".
QString formatWon(const Json& value) {
  qint64 amount = 0;
  if (value.is_number_integer()) {
    // is_number_integer() is true for unsigned values too; one above the qint64 maximum is capped,
    // since a plain cast would turn it negative.
    amount = value.is_number_unsigned()
                 ? static_cast<qint64>(std::min<std::uint64_t>(
                       value.get<std::uint64_t>(),
                       static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())))
                 : value.get<qint64>();
  } else if (value.is_number_float()) {
    const double whole = std::trunc(value.get<double>());
    // NaN is the one value unequal to itself; it leaves amount at 0.
    if (whole == whole) {
      // Casting a double outside the qint64 range is undefined, so the bounds sit just inside
      // 2^63, about 9.223e18. They catch the infinities as well.
      amount = whole >= 9.2e18    ? std::numeric_limits<qint64>::max()
               : whole <= -9.2e18 ? -std::numeric_limits<qint64>::max()
                                  : static_cast<qint64>(whole);
    }
  }
  const bool negative = amount < 0;
  // The magnitude as unsigned, so the most negative amount has one too.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  const QString digits = QString::number(magnitude);
  QString grouped;
  for (qsizetype i = 0; i < digits.size(); ++i) {
    // A comma goes wherever a multiple of three digits remains: for 1234567 at i = 1 (six left)
    // and i = 4 (three left). The test i > 0 keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.append(QLatin1Char(','));
    grouped.append(digits[i]);
  }
  return (negative ? QStringLiteral("-") : QString()) + grouped + QStringLiteral("원");
}

// Numbers keep their JSON spelling without grouping, so 1234 gives "1234명". Strings are read out
// first because dump() would put quotes round them; null includes a key that member() did not
// find.
QString formatCount(const Json& value) {
  if (value.is_null()) return QStringLiteral("0명");
  if (value.is_string())
    return QString::fromStdString(value.get<std::string>()) + QStringLiteral("명");
  return QString::fromStdString(value.dump()) + QStringLiteral("명");
}

ReferralPage::ReferralPage(AppContext& context, QWidget* parent)
    : ui::AppBarPage(QStringLiteral("제휴 추천"), parent), m_context(context) {
  auto* holder = new QWidget(this);
  // load() puts its bodies into m_column, so the column must exist before the load starts.
  m_column = new QVBoxLayout(holder);
  m_column->setContentsMargins(0, 0, 0, 0);
  setBody(holder);
  detach(load(), "referral load");
}

void ReferralPage::present(QWidget* body) {
  if (m_body != nullptr) {
    // Hidden at once so the old and new bodies are not seen together, but deleted later: a retry
    // click can lead here while the button inside the old body is still emitting its signal.
    m_body->hide();
    m_body->deleteLater();
  }
  m_body = body;
  m_column->addWidget(body);
}

ui::ScreenTask<> ReferralPage::load() {
  // Each run takes a higher ticket, so a run can tell after its wait whether a newer one has
  // started.
  const int ticket = ++m_load;
  m_state = State::running;
  m_retry = nullptr;
  m_copyCode = nullptr;
  m_copyLink = nullptr;
  auto* ring = new QProgressBar;
  ring->setRange(0, 0);
  ring->setTextVisible(false);
  ring->setMaximumWidth(120);
  present(centred(ring));
  std::optional<Json> reply;
  QString failure;
  try {
    reply = co_await fetchReferral(m_context.api);
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const std::exception&) {
    failure = QStringLiteral("추천 정보를 불러오지 못했습니다.");
  }
  // Checked before any state is written, so a late reply or failure cannot replace the newer run's
  // body.
  if (ticket != m_load) co_return;
  if (!reply) {
    m_state = State::failed;
    m_failure = failure;
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    auto* text = plainLabel(failure, box);
    text->setAlignment(Qt::AlignHCenter);
    column->addWidget(text);
    auto* retry = new ProgressButton(QStringLiteral("다시 시도"), "retryButton", box);
    column->addWidget(retry, 0, Qt::AlignHCenter);
    connect(retry, &QPushButton::clicked, this, [this] { detach(load(), "referral load"); });
    present(centred(box));
    m_retry = retry;
    co_return;
  }
  const Json& partner = member(*reply, "partner");
  // Only a JSON true counts: a missing key, null, 1 or "true" all lead to notPartner. The type
  // test comes first because get<bool>() throws on other types.
  if (!partner.is_boolean() || !partner.get<bool>()) {
    m_state = State::notPartner;
    present(centred(plainLabel(QStringLiteral("연결된 제휴 추천 기능이 없습니다."), nullptr)));
    co_return;
  }
  m_state = State::partner;
  present(buildPartner(*reply));
}

QWidget* ReferralPage::buildPartner(const Json& reply) {
  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(10);

  auto* codeBox = new QWidget;
  auto* codeColumn = new QVBoxLayout(codeBox);
  codeColumn->setContentsMargins(0, 0, 0, 0);
  codeColumn->addWidget(helperLabel(QStringLiteral("내 추천 코드"), codeBox));
  auto* code = plainLabel(textOf(reply, "code"), codeBox);
  code->setObjectName(QStringLiteral("referralCode"));
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  code->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold; letter-spacing: 4px;"));
  codeColumn->addWidget(code);
  codeColumn->addWidget(plainLabel(
      QStringLiteral(
          "고객이 내 전용 주소나 QR코드를 열고 24시간 안에 가입하면 가입 화면에 이 코드가 "
          "자동으로 적용되고, 가입 뒤에는 바뀌지 않습니다."),
      codeBox));
  auto* buttons = new QHBoxLayout;
  m_copyCode = textButton(QStringLiteral("코드 복사"), "copyCodeButton", codeBox);
  m_copyLink = textButton(QStringLiteral("전용 주소 복사"), "copyLinkButton", codeBox);
  buttons->addWidget(m_copyCode);
  buttons->addWidget(m_copyLink);
  buttons->addStretch(1);
  codeColumn->addLayout(buttons);
  column->addWidget(new ui::Panel(codeBox, QMargins(16, 14, 16, 14), list));
  // The click handlers hold their own strings, because reply is a local of load() and is gone by
  // the time of a click.
  const QString codeText = textOf(reply, "code");
  const QString linkText = textOf(reply, "link");
  connect(m_copyCode, &QPushButton::clicked, this,
          [this, codeText] { copyWithNotice(codeText, QStringLiteral("추천 코드")); });
  connect(m_copyLink, &QPushButton::clicked, this,
          [this, linkText] { copyWithNotice(linkText, QStringLiteral("전용 주소")); });

  column->addWidget(new ui::SectionTitle(QStringLiteral("추천 현황"), {}, nullptr, list));
  // Each label is both the row title and the key that figure() looks up through the "figure"
  // property, so renaming one changes what callers must ask for.
  const std::pair<const char*, QString> figures[] = {
      {"추천 가입", formatCount(member(reply, "signups"))},
      {"결제한 회원", formatCount(member(reply, "payers"))},
      {"누적 적립", formatWon(member(reply, "earned"))},
      {"정산 가능", formatWon(member(reply, "ready"))},
      {"마감·지급일 전", formatWon(member(reply, "held"))},
      {"지급 완료", formatWon(member(reply, "paid"))}};
  QList<QWidget*> rows;
  for (const auto& [label, value] : figures) {
    auto* valueLabel = plainLabel(value, nullptr);
    valueLabel->setWordWrap(false);
    valueLabel->setObjectName(QStringLiteral("figureValue"));
    valueLabel->setProperty("figure", QString::fromUtf8(label));
    rows.append(new ui::StatusRow({.title = QString::fromUtf8(label), .trailing = valueLabel}));
  }
  column->addWidget(new ui::GroupedCard(rows, list));

  column->addWidget(new ui::SectionTitle(QStringLiteral("정산"), {}, nullptr, list));
  const Json& registered = member(reply, "payout_registered");
  const bool payout = registered.is_boolean() && registered.get<bool>();
  auto* payoutRow = new ui::StatusRow(
      {.title = payout ? QStringLiteral("정산 계좌 등록됨")
                       : QStringLiteral("정산 계좌를 등록해 주세요"),
       .subtitle =
           QStringLiteral("웹 내 계정에서 계좌 등록, QR코드, 월별 실적과 고객 목록을 봅니다"),
       .leadingIcon = ui::Icon::account,
       .onTap = [this] { ui::openExternalUrl(m_context.launcher, m_context.links.accountPage); },
       .chevron = true});
  column->addWidget(new ui::GroupedCard({payoutRow}, list));
  // Takes the spare height when the list is shorter than the viewport, so the cards stay at the
  // top.
  column->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(list);
  return scroll;
}

// Searches the current body at any depth and returns the text as formatted, such as "1,234원". The
// result is empty for an unknown label and in the states that have no figures.
QString ReferralPage::figure(const QString& label) const {
  if (m_body == nullptr) return {};
  for (auto* value : m_body->findChildren<QLabel*>(QStringLiteral("figureValue"))) {
    if (value->property("figure").toString() == label) return value->text();
  }
  return {};
}

void ReferralPage::copyWithNotice(const QString& text, const QString& label) {
  // The copy comes first and stands even if the page is no longer shown or has no navigator for
  // the notice.
  QGuiApplication::clipboard()->setText(text);
  if (!ui::StillShown(this)()) return;
  if (auto* nav = ui::Navigator::of(this)) {
    nav->showSnackBar(label + QStringLiteral("을 복사했습니다."), std::chrono::seconds(4));
  }
}

}  // namespace qela::app
