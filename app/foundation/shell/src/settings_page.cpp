/*
 * Builds the account page, with its lock, account and session rows, and the privacy page opened
 * from it. Rows and screens supplied by the AppContext are replaced by a placeholder when their
 * builder is unset. The referral row is known only after loadReferral() has its answer, so the
 * account card is made by a function kept in m_rebuildAccountCard and replaced as a whole. The
 * privacy page likewise replaces its whole body in present() as it moves between pending, failed
 * and received.
 */
#include "qela/app/shell/settings_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_version.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/shell/not_available.h"
#include "qela/app/shell/sign_out.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {
namespace {

QString notYetAvailable() { return QStringLiteral("이 화면은 아직 사용할 수 없습니다."); }

// Takes the place of a row whose builder is unset; it is given no tap action.
ui::StatusRow* placeholderRow(const QString& title, ui::Icon icon, QWidget* parent) {
  return new ui::StatusRow({.title = title, .subtitle = notYetAvailable(), .leadingIcon = icon},
                           parent);
}

// The scroll area takes ownership of the list. Being resizable, the list follows the viewport's
// width, so wrapped labels reflow when the window changes.
QScrollArea* scrollingList(QWidget* list, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  ui::styleScrollBars(scroll);
  scroll->setWidget(list);
  return scroll;
}

}  // namespace

// Returns an empty function when there is no token, so the caller has to test the result before
// calling it. The token is read when the action is made, not when it runs. The context is captured
// by reference and must outlive the action, while the screen is guarded and may be gone by then.
std::function<void()> openSettingsAction(AppContext& context, QWidget* screen) {
  if (!context.api.accessToken()) return {};
  return [&context, guard = QPointer<QWidget>(screen)] {
    if (!guard) return;
    if (auto* nav = ui::Navigator::of(guard)) nav->push(new SettingsPage(context));
  };
}

// A version V with build N gives QELA V (N). An empty version gives no label at all, whereas an
// empty build leaves the brackets empty.
std::optional<QString> appVersionLabel() {
  const QString version = QString::fromUtf8(kAppVersion);
  const QString build = QString::fromUtf8(kAppBuildNumber);
  if (version.isEmpty()) return std::nullopt;
  return QStringLiteral("QELA ") + version + QStringLiteral(" (") + build + QStringLiteral(")");
}

SettingsPage::SettingsPage(AppContext& context, QWidget* parent)
    : ui::AppBarPage(QStringLiteral("계정"), parent), m_context(context) {
  m_list = new QWidget(this);
  auto* column = new QVBoxLayout(m_list);
  column->setContentsMargins(20, 16, 20, 32);
  column->setSpacing(8);

  // Account panel.
  const auto email = m_context.prefs.getString("email");
  // A missing email falls back to a general account name.
  m_accountName = email ? QString::fromStdString(*email) : QStringLiteral("QELA 계정");
  auto* account = new QWidget;
  auto* accountRow = new QHBoxLayout(account);
  accountRow->addWidget(new ui::ToneBadge(ui::Icon::person, ui::QelaTone::brand, 44));
  auto* accountText = new QVBoxLayout;
  // A name of 80 characters stays whole; one of 81 is cut to 79 plus the ellipsis, so 80 is the
  // longest text shown.
  auto* name = new QLabel(m_accountName.size() > 80 ? m_accountName.left(79) + QStringLiteral("…")
                                                    : m_accountName);
  name->setObjectName(QStringLiteral("accountName"));
  name->setWordWrap(true);
  name->setTextFormat(Qt::PlainText);
  name->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px;"));
  accountText->addWidget(name);
  auto* notes = new QHBoxLayout;
  notes->addWidget(
      new ui::InlineNote(QStringLiteral("로그인됨"), ui::QelaTone::success, ui::Icon::check));
  notes->addWidget(new ui::InlineNote(QStringLiteral("PC"), ui::QelaTone::neutral));
  notes->addStretch(1);
  accountText->addLayout(notes);
  accountRow->addLayout(accountText, 1);
  column->addWidget(new ui::Panel(account, QMargins(16, 16, 16, 16), m_list));

  // Lock settings.
  column->addWidget(new ui::SectionTitle(QStringLiteral("잠금 설정"), {}, nullptr, m_list));
  QList<QWidget*> lockRows;
  lockRows.append(new ui::StatusRow({.title = QStringLiteral("작업 잠금(QR)"),
                                     .leadingIcon = ui::Icon::qrScanner,
                                     .onTap =
                                         [this] {
                                           // The builder is read when the row is tapped, so the
                                           // page is made fresh for each visit.
                                           auto& build = m_context.pages.workLockSettingsScreen;
                                           pushPage(build ? build(m_context)
                                                          : new NotAvailablePage(
                                                                QStringLiteral("작업 잠금(QR)")));
                                         },
                                     .chevron = true}));
  // This builder and the next supply a complete row, so the page adds no tap handling to it.
  lockRows.append(m_context.pages.lockMethodRow
                      ? m_context.pages.lockMethodRow(m_context)
                      : placeholderRow(QStringLiteral("잠금 방식"), ui::Icon::lock, nullptr));
  lockRows.append(m_context.pages.autoLockRow
                      ? m_context.pages.autoLockRow(m_context)
                      : placeholderRow(QStringLiteral("자동 잠금"), ui::Icon::lock, nullptr));
  column->addWidget(new ui::GroupedCard(lockRows, m_list));

  // Account and usage.
  column->addWidget(new ui::SectionTitle(QStringLiteral("계정 및 이용 정보"), {}, nullptr, m_list));
  // The account card gets a layout of its own, so a rebuilt card lands in the same place instead
  // of at the end of the column.
  m_accountGroup = new QVBoxLayout;
  m_accountGroup->setContentsMargins(0, 0, 0, 0);
  column->addLayout(m_accountGroup);
  // Makes the rows anew on each call, except the referral row, which loadReferral() creates once
  // and which goes first. It captures only the page, so the copy kept for later works after the
  // constructor has returned.
  auto buildAccountCard = [this] {
    QList<QWidget*> rows;
    if (m_referralRow != nullptr) rows.append(m_referralRow);
    rows.append(new ui::StatusRow({.title = QStringLiteral("웹에서 내 계정 보기"),
                                   .subtitle = QStringLiteral("이용권·결제·기기 정보"),
                                   .leadingIcon = ui::Icon::account,
                                   .onTap = [this] { openUrl(m_context.links.accountPage); },
                                   .chevron = true}));
    rows.append(new ui::StatusRow({.title = QStringLiteral("개인정보처리 안내"),
                                   .leadingIcon = ui::Icon::privacy,
                                   .onTap = [this] { pushPage(new PrivacyPage(m_context)); },
                                   .chevron = true}));
    rows.append(
        new ui::StatusRow({.title = QStringLiteral("공식 사이트"),
                           .subtitle = m_context.links.makerDomain +
                                       QStringLiteral(" · PC 앱은 공식 사이트에서 내려받습니다"),
                           .leadingIcon = ui::Icon::globe,
                           .onTap = [this] { openUrl(m_context.links.downloadPage); },
                           .chevron = true}));
    // A label function in the context takes precedence over the built-in version. If the chosen
    // source yields nothing, the row shows a waiting text.
    const auto version = m_context.versionLabel ? m_context.versionLabel() : appVersionLabel();
    rows.append(new ui::StatusRow({.title = QStringLiteral("앱 버전"),
                                   .subtitle = version.value_or(QStringLiteral("확인 중")),
                                   .leadingIcon = ui::Icon::information}));
    if (m_accountCard != nullptr) {
      // Hidden at once, because deleteLater() waits for the event loop and the old card would
      // otherwise appear beside the new one until then.
      m_accountCard->hide();
      m_accountCard->deleteLater();
    }
    m_accountCard = new ui::GroupedCard(rows, m_list);
    m_accountGroup->addWidget(m_accountCard);
  };
  buildAccountCard();

  // Session.
  column->addWidget(new ui::SectionTitle(QStringLiteral("세션"), {}, nullptr, m_list));
  QList<QWidget*> sessionRows;
  sessionRows.append(new ui::StatusRow({.title = QStringLiteral("로그아웃"),
                                        .leadingIcon = ui::Icon::logout,
                                        .onTap = [this] { detach(signOut(), "sign-out"); }}));
  sessionRows.append(
      new ui::StatusRow({.title = QStringLiteral("계정 삭제"),
                         .leadingIcon = ui::Icon::remove,
                         .onTap = [this] { detach(openAccountDeletion(), "account deletion"); },
                         .chevron = true,
                         .titleColor = ui::errorColor()}));
  column->addWidget(new ui::GroupedCard(sessionRows, m_list));
  column->addStretch(1);
  setBody(scrollingList(m_list, this));

  // The referral row appears once the call completes, so the card is rebuilt then.
  m_rebuildAccountCard = buildAccountCard;
  // Started after the rebuild function is stored, since the coroutine calls it at its end.
  detach(loadReferral(), "referral row");
}

// Matches the exact title and passes over rows that are themselves hidden. Returns null when none
// is left, so the result has to be tested.
ui::StatusRow* SettingsPage::row(const QString& title) const {
  // The rows carry no meta-object of their own, so they are told apart by their C++ type.
  for (auto* frame : m_list->findChildren<QFrame*>()) {
    auto* r = dynamic_cast<ui::StatusRow*>(frame);
    if (r != nullptr && r->title() == title && !r->isHidden()) return r;
  }
  return nullptr;
}

ui::ScreenTask<> SettingsPage::loadReferral() {
  if (!m_context.pages.fetchReferral) co_return;
  std::optional<Json> info;
  try {
    info = co_await m_context.pages.fetchReferral(m_context);
  } catch (const std::exception&) {
    // No referral information: the row stays away.
  }
  // A failed call, an empty answer and a partner value that is not a boolean true all end without
  // a row. The type is tested before the value is read, because get() on another type would throw.
  const bool partner = info && info->is_object() && info->contains("partner") &&
                       (*info)["partner"].is_boolean() && (*info)["partner"].get<bool>();
  if (!partner) co_return;
  // Stored before the rebuild, which adds the row only when this pointer is set.
  m_referralRow = new ui::StatusRow(
      {.title = QStringLiteral("제휴 추천"),
       .subtitle = QStringLiteral("내 추천 코드와 적립 현황"),
       .leadingIcon = ui::Icon::gift,
       .onTap =
           [this] {
             auto& build = m_context.pages.referralPage;
             pushPage(build ? build(m_context) : new NotAvailablePage(QStringLiteral("제휴 추천")));
           },
       .chevron = true});
  m_rebuildAccountCard();
}

void SettingsPage::openUrl(const QUrl& url) { ui::openExternalUrl(m_context.launcher, url); }

// Takes over the page in both cases: it goes to the navigator, or is deleted here because nothing
// else would own it.
void SettingsPage::pushPage(QWidget* page) {
  if (auto* nav = ui::Navigator::of(this)) {
    nav->push(page);
  } else {
    delete page;
  }
}

ui::ScreenTask<> SettingsPage::signOut() {
  // The page itself does not navigate afterwards; the router follows the session.
  co_await confirmAndSignOut(
      m_context, this,
      {.title = QStringLiteral("로그아웃할까요?"),
       .text = QStringLiteral("열어 둔 파일의 임시 사본을 정리합니다. 다시 로그인하면 이 기기의 "
                              "등록 승인이 필요할 수 있습니다."),
       .confirmLabel = QStringLiteral("로그아웃")});
}

ui::ScreenTask<> SettingsPage::openAccountDeletion() {
  ui::Navigator* nav = ui::Navigator::of(this);
  // Tested before the page is created, so no page is left without an owner.
  if (nav == nullptr) co_return;
  QWidget* page = m_context.pages.accountDeletionPage
                      ? m_context.pages.accountDeletionPage(m_context)
                      : new NotAvailablePage(QStringLiteral("계정 삭제"));
  const QVariant deleted = co_await nav->pushForResult(page);
  // Only a valid result that converts to true counts as a deleted account. After anything else
  // this page stays open and the session is not rechecked.
  if (!(deleted.isValid() && deleted.toBool())) co_return;
  ui::Navigator* navigator = ui::Navigator::of(this);
  navigator->pop(this);
  // This page has just been popped, so the search for the router starts from the first route
  // instead.
  if (QWidget* first = navigator->firstRoute()) recheckHomeRouter(first);
}

// Accepts only an object whose text field is a string. Any other reply becomes an ApiError, so a
// caller can handle it like a failed request.
QCoro::Task<QString> fetchPrivacyText(ApiClient& api) {
  const Json reply =
      co_await api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/legal/privacy"));
  if (!reply.is_object() || !reply.contains("text") || !reply["text"].is_string()) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  co_return QString::fromStdString(reply["text"].get<std::string>());
}

PrivacyPage::PrivacyPage(AppContext& context, QWidget* parent)
    : ui::AppBarPage(QStringLiteral("개인정보처리 안내"), parent), m_context(context) {
  // Gives the page a body before the request is started.
  present(State::pending);
  detach(load(), "privacy notice");
}

ui::ScreenTask<> PrivacyPage::load() {
  // Needed for the retry button, which calls this again while the failed body is showing.
  present(State::pending);
  std::optional<QString> text;
  try {
    text = co_await fetchPrivacyText(m_context.api);
  } catch (const std::exception&) {
    // The page shows its own failure text, never the error's message.
  }
  // Stored first, because present() reads m_text when it builds the received body. After a failure
  // the member keeps its former value.
  if (text) m_text = *text;
  present(text ? State::received : State::failed);
}

// Replaces the whole body, so no widget is carried from one state to the next. m_retry is set only
// in the failed state and m_copy only in the received one; otherwise they are null.
void PrivacyPage::present(State state) {
  m_state = state;
  if (m_body != nullptr) {
    m_body->hide();
    // Deletion is deferred because a click on the retry button can lead here, and the button must
    // outlive its own signal.
    m_body->deleteLater();
  }
  // Both pointers lead into the old body, so they are cleared before the new one is built.
  m_retry = nullptr;
  m_copy = nullptr;
  m_body = new QWidget(this);
  auto* column = new QVBoxLayout(m_body);
  switch (state) {
    case State::pending: {
      auto* bar = new QProgressBar(m_body);
      // Equal bounds make the bar a busy indicator with no percentage.
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setMaximumWidth(160);
      column->addStretch(1);
      column->addWidget(bar, 0, Qt::AlignHCenter);
      column->addStretch(1);
      break;
    }
    case State::failed: {
      column->addStretch(1);
      auto* text = new QLabel(
          QStringLiteral("안내를 불러오지 못했습니다. 네트워크 상태를 확인해 주세요."), m_body);
      text->setAlignment(Qt::AlignCenter);
      text->setWordWrap(true);
      column->addWidget(text);
      m_retry = new QPushButton(QStringLiteral("다시 시도"), m_body);
      m_retry->setFlat(true);
      connect(m_retry, &QPushButton::clicked, this, [this] { detach(load(), "privacy notice"); });
      column->addWidget(m_retry, 0, Qt::AlignHCenter);
      column->addStretch(1);
      break;
    }
    case State::received: {
      auto* content = new QWidget;
      auto* inner = new QVBoxLayout(content);
      inner->setContentsMargins(20, 20, 20, 20);
      auto* notice = new QLabel(content);
      notice->setObjectName(QStringLiteral("privacyText"));
      notice->setTextFormat(Qt::RichText);
      // Rich text is used here for the line height. The notice is escaped before its line breaks
      // are turned into tags; the other way round the tags would be escaped too and appear as
      // text.
      notice->setText(QStringLiteral("<div style=\"line-height:160%\">") +
                      m_text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
                      QStringLiteral("</div>"));
      notice->setWordWrap(true);
      notice->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      inner->addWidget(notice);
      inner->addSpacing(16);
      const QString address = m_context.links.privacyNotice.toString();
      auto* link = new QLabel(address, content);
      link->setTextFormat(Qt::PlainText);
      link->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      inner->addWidget(link);
      m_copy = new QPushButton(QStringLiteral("웹 주소 복사"), content);
      m_copy->setFlat(true);
      // The address is captured by value, since the local variable is gone when the button is
      // clicked. Copying works without a navigator; only the confirmation needs one.
      connect(m_copy, &QPushButton::clicked, this, [this, address] {
        QGuiApplication::clipboard()->setText(address);
        if (auto* nav = ui::Navigator::of(this)) {
          nav->showSnackBar(QStringLiteral("주소를 복사했어요."), std::chrono::seconds(4));
        }
      });
      inner->addWidget(m_copy, 0, Qt::AlignLeft);
      inner->addStretch(1);
      // The outer margins are removed so the scroll area reaches the edges; the padding of 20 lies
      // inside and scrolls with the text.
      column->setContentsMargins(0, 0, 0, 0);
      column->addWidget(scrollingList(content, m_body));
      break;
    }
  }
  setBody(m_body);
}

}  // namespace qela::app
