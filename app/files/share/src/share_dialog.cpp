/*
 * Builds the share dialog and runs its three operations: granting a recipient access through the
 * approval page, listing a file's grants and revoking them. An action changes the state members
 * and then calls render(), which derives visibility, enabled state and texts from them, so the
 * widgets hold no state of their own beyond the inputs. m_busy admits one grant or revocation at a
 * time, while the listing runs beside it and is ordered by a request counter. A successful grant
 * or revocation ends in reloadGrants(), so the history comes from the service again instead of
 * being patched locally. The static show() wraps the dialog's life in a navigator and turns its
 * closing value into a bool.
 */
#include "qela/app/share/share_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "qela/app/approval/approval_page.h"
#include "qela/app/clipboard/clipboard_guard.h"
#include "qela/app/file_list/file_list_rows.h"
#include "qela/app/protection/share_code_strength.h"
#include "qela/app/services/json_text.h"
#include "qela/app/share/share_service.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"

// The threshold is warning, so the debug lines on failed requests stay silent unless the category
// is enabled, while a failed clipboard copy is logged by default.
Q_LOGGING_CATEGORY(lcShare, "qela.app.share", QtWarningMsg)

namespace qela::app {
namespace {

// Shown both in the revocation's confirmation card and above a history that holds an active grant.
const char* const kRevokeNote =
    "취소하면 이후 열람이 차단됩니다. 이미 저장하거나 촬영한 사본에는 적용되지 않습니다.";

// One entry of a combo box: the label is displayed and the value travels as the item's data, which
// createShare() reads back.
struct Choice {
  int value;
  const char* label;
};
// The values are hours: 168 is 7 days of 24 hours and 720 is 30 days.
constexpr Choice kValidityChoices[] = {{1, "1시간"}, {24, "24시간"}, {168, "7일"}, {720, "30일"}};
// Zero stands for no limit; createShare() turns it into an absent limit instead of sending 0
// openings.
constexpr Choice kLimitChoices[] = {{1, "1회"}, {3, "3회"}, {0, "제한 없음"}};

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
  QLabel* label = ui::plainLabel(text, parent);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(ui::secondaryTextColor().name()));
  return label;
}

// A member that is missing, null or not a number gives no value, so a malformed time does not
// throw while a row is being built.
std::optional<double> secondsOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A member as the service wrote it: a number in its JSON form, a text as it stands.
QString asReceived(const Json& object, const char* key) {
  const auto it = object.find(key);
  // Missing and null read alike as empty text; shareGrantSubtitle() relies on this to leave out
  // the limit of an unlimited grant.
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  // The JSON form keeps a number as it was received, so 3 becomes "3" with no conversion through a
  // fixed integer type.
  return QString::fromStdString(it->dump());
}

// A shared constant because the handler on the email field compares the current error with it to
// know which message it may remove.
const char* const kEmailMissing = "받는 사람의 QELA 이메일을 입력해 주세요.";

bool hasEmailShape(const QString& email) {
  static const QRegularExpression kEmailShape(QStringLiteral("\\A[^\\s@]+@[^\\s@]+\\.[^\\s@]+\\z"),
                                              QRegularExpression::UseUnicodePropertiesOption);
  return kEmailShape.match(email).hasMatch();
}

// Decides which rows get a revoke button and whether the revocation note is shown; a grant without
// a text status counts as inactive.
bool isActive(const Json& grant) { return textOf(grant, "status") == QLatin1String("ACTIVE"); }

// Empties a layout whose items are widgets. The widgets go through deleteLater because a rebuild
// can start from a click on one of them, and deleting the sender inside its own signal would
// crash. They are hidden at once so that old rows do not show beside the new ones until the event
// loop deletes them. Deleting the item frees only the layout's wrapper, not the widget.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

}  // namespace

// With status ACTIVE, opens 1 and max_opens 3 the line reads "유효 · (expiry)까지 · 열람 1/3회". Without
// a limit the "/3" is left out, and the last opening is appended only if the service sent a number
// for it.
QString shareGrantSubtitle(const Json& grant) {
  QString line = shareStatusLabel(textOf(grant, "status")) + QStringLiteral(" · ") +
                 formatShortDateTime(secondsOf(grant, "expires_at")) +
                 QStringLiteral("까지 · 열람 ") + asReceived(grant, "opens");
  const QString maxOpens = asReceived(grant, "max_opens");
  if (!maxOpens.isEmpty()) line += QLatin1Char('/') + maxOpens;
  line += QStringLiteral("회");
  if (const std::optional<double> last = secondsOf(grant, "last_opened_at")) {
    line += QStringLiteral(" · 마지막 ") + formatShortDateTime(last);
  }
  return line;
}

// The title reads m_record and the guard refers to m_env, so both members must stay declared
// before their users in the class: initialization follows the declaration order, and the
// constructor's parameters have been moved from by then.
ShareDialog::ShareDialog(ShareEnvironment environment, Json record, QWidget* parent)
    : QFrame(parent),
      m_env(std::move(environment)),
      m_record(std::move(record)),
      m_title(QStringLiteral("공유 · ") + textOf(m_record, "name")),
      m_guard(std::make_unique<ClipboardGuard>(m_env.clipboardWipes)) {
  setObjectName(QStringLiteral("shareDialog"));
  setMinimumWidth(440);
  setMaximumWidth(520);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(10);
  QLabel* title = ui::plainLabel(m_title, this);
  title->setObjectName(QStringLiteral("shareTitle"));
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  column->addWidget(title);

  // The content scrolls; the title and the buttons stay.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumHeight(360);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, #shareContent { background: transparent; }"));
  scroll->viewport()->setAutoFillBackground(false);
  ui::styleScrollBars(scroll);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("shareContent"));
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 0, 4, 0);
  body->setSpacing(10);
  // The content's layout is set before this call, as QScrollArea requires; a layout added
  // afterwards would leave the content invisible.
  scroll->setWidget(content);
  column->addWidget(scroll, 1);

  // Created without a parent; adding it to the body's layout gives it one. Its callback clears the
  // error in the state first, because render() would otherwise put the same message back.
  m_banner = new ui::ErrorBanner(QString(), [this] {
    m_errorText.reset();
    render();
  });
  body->addWidget(m_banner);
  m_result = ui::plainLabel(QString(), content);
  m_result->setObjectName(QStringLiteral("shareResult"));
  body->addWidget(m_result);
  m_copy = new QToolButton(content);
  m_copy->setObjectName(QStringLiteral("copy-share-code"));
  m_copy->setText(QStringLiteral("📋 코드 복사"));
  ui::styleAsTextButton(m_copy);
  connect(m_copy, &QToolButton::clicked, this,
          [this] { detach(copyLastCode(), "copy share code"); });
  body->addWidget(m_copy, 0, Qt::AlignLeft);
  m_intro = secondaryLabel(QStringLiteral("받는 사람 이메일과 공유 코드를 정하고 휴대폰으로 "
                                          "승인하면, 받는 사람이 정해진 기간·횟수만큼 열 수 "
                                          "있습니다."),
                           content);
  body->addWidget(m_intro);

  m_segments = new ui::SegmentedChoice(
      {QStringLiteral("새 공유"), QStringLiteral("공유 내역")},
      [this](int index) { setShowHistory(index == 1); }, content);
  m_newSegment = m_segments->segment(0);
  m_historySegment = m_segments->segment(1);
  for (QPushButton* segment : {m_newSegment, m_historySegment}) {
    segment->setObjectName(QStringLiteral("shareSegment"));
  }
  body->addWidget(m_segments);

  m_newView = new QWidget(content);
  auto* form = new QVBoxLayout(m_newView);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(6);
  form->addWidget(ui::plainLabel(QStringLiteral("받는 사람 이메일"), m_newView));
  m_email = ui::textField(QStringLiteral("받는 사람 이메일"), m_newView);
  m_email->setObjectName(QStringLiteral("shareEmail"));
  m_email->setPlaceholderText(QStringLiteral("QELA에 가입한 이메일"));
  m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  form->addWidget(m_email);
  form->addWidget(ui::plainLabel(QStringLiteral("공유 코드"), m_newView));
  auto* codeRow = new QWidget(m_newView);
  auto* codeLine = new QHBoxLayout(codeRow);
  codeLine->setContentsMargins(0, 0, 0, 0);
  m_code = ui::textField(QStringLiteral("공유 코드"), codeRow, ui::FieldEcho::secret);
  m_code->setObjectName(QStringLiteral("shareCode"));
  codeLine->addWidget(m_code, 1);
  m_generate = new QToolButton(codeRow);
  m_generate->setObjectName(QStringLiteral("generate-share-code"));
  m_generate->setText(QStringLiteral("코드 만들기"));
  ui::styleAsTextButton(m_generate);
  codeLine->addWidget(m_generate);
  form->addWidget(codeRow);
  form->addWidget(
      secondaryLabel(QStringLiteral("8자 이상 · 받는 사람이 파일을 열 때 입력합니다"), m_newView));
  auto* choices = new QWidget(m_newView);
  auto* choiceRow = new QHBoxLayout(choices);
  choiceRow->setContentsMargins(0, 4, 0, 0);
  // Builds one labelled combo box and adds it to the row. The initial choice is given by value and
  // looked up with findData, so 24 selects the second validity entry and 1 the first limit entry,
  // and reordering a table does not change the default.
  auto choiceBox = [&](const QString& label, const auto& options, int initial) {
    auto* cell = new QWidget(choices);
    auto* cellColumn = new QVBoxLayout(cell);
    cellColumn->setContentsMargins(0, 0, 0, 0);
    cellColumn->addWidget(ui::plainLabel(label, cell));
    QComboBox* box = ui::choiceBox(label, cell);
    for (const Choice& c : options) box->addItem(QString::fromUtf8(c.label), c.value);
    box->setCurrentIndex(box->findData(initial));
    cellColumn->addWidget(box);
    choiceRow->addWidget(cell, 1);
    return box;
  };
  m_validity = choiceBox(QStringLiteral("유효시간"), kValidityChoices, 24);
  m_limit = choiceBox(QStringLiteral("열람 횟수"), kLimitChoices, 1);
  form->addWidget(choices);
  form->addWidget(secondaryLabel(
      QStringLiteral("승인 후 보호 파일(.qela)을 내보내 받는 사람에게 직접 보내세요. 공유 코드는 "
                     "다른 방법으로 알려주세요. 열기 승인마다 1회 사용되며, 코드 오류도 횟수에 "
                     "포함됩니다."),
      m_newView));
  body->addWidget(m_newView);

  m_historyView = new QWidget(content);
  auto* history = new QVBoxLayout(m_historyView);
  history->setContentsMargins(0, 0, 0, 0);
  history->setSpacing(8);
  body->addWidget(m_historyView);
  body->addStretch(1);

  auto* buttons = new QWidget(this);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 6, 0, 0);
  row->addStretch(1);
  m_closeButton = ui::cardButton(QStringLiteral("닫기"), false, buttons);
  m_exportButton = ui::cardButton(QStringLiteral("↗ 보호된 파일(.qela) 내보내기"), false, buttons);
  m_exportButton->setObjectName(QStringLiteral("shareExport"));
  m_approveButton = ui::cardButton(QStringLiteral("공유 설정 승인"), true, buttons);
  row->addWidget(m_closeButton);
  row->addWidget(m_exportButton);
  row->addWidget(m_approveButton);
  column->addWidget(buttons);

  // Closing with an empty value makes show() return false. This button works also while an
  // operation runs.
  connect(m_closeButton, &QPushButton::clicked, this, [this] {
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this, {});
  });
  connect(m_exportButton, &QPushButton::clicked, this, [this] {
    if (m_busy) return;
    // The value true is what show() hands its caller as the request to export; the export itself
    // is the caller's work.
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this, true);
  });
  connect(m_approveButton, &QPushButton::clicked, this, [this] {
    if (!m_busy) detach(createShare(), "share");
  });
  connect(m_email, &QLineEdit::returnPressed, this, [this] { m_code->setFocus(); });
  // The request to type the address goes once an address stands in the field.
  connect(m_email, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Only the missing-address message is removed here, so an error from the service or about the
    // code stays. The text is trimmed as in createShare(), so the message goes exactly when that
    // check would pass.
    if (m_errorText == QString::fromUtf8(kEmailMissing) && hasEmailShape(text.trimmed())) {
      m_errorText.reset();
      render();
    }
  });
  connect(m_code, &QLineEdit::returnPressed, this, [this] {
    if (!m_busy) detach(createShare(), "share");
  });
  connect(m_generate, &QToolButton::clicked, this, [this] { fillGeneratedCode(); });

  setFocusProxy(m_email);
  // render() touches every widget pointer, so neither it nor reloadGrants(), which calls it, may
  // run before the whole tree is built.
  render();
  reloadGrants();
}

// Covers a dialog destroyed without show() having resumed; otherwise the guard is marked a second
// time here.
ShareDialog::~ShareDialog() { m_guard->markDisposed(); }

void ShareDialog::setBusy(bool busy) {
  m_busy = busy;
  render();
}

// Switching does not fetch anything: the history shows the result of the last reloadGrants(). It
// is refused while busy, so the view stays put until the running operation ends.
void ShareDialog::setShowHistory(bool showHistory) {
  if (m_busy) return;
  // The inputs give up the keyboard first, so no input method keeps composing into a hidden view.
  m_email->clearFocus();
  m_code->clearFocus();
  m_showHistory = showHistory;
  render();
}

// The code is made readable because the owner has to pass it on; a successful grant hides the
// field's text again.
void ShareDialog::fillGeneratedCode() {
  if (m_busy) return;
  m_code->setText(generateShareCode());
  m_codeHidden = false;
  render();
}

// Starts a fresh listing and makes any earlier one obsolete. Clearing both the result and the
// failure flag puts the history into its loading state until loadGrants() reports.
void ShareDialog::reloadGrants() {
  const std::uint64_t request = ++m_grantsRequest;
  m_grants.reset();
  m_grantsFailed = false;
  render();
  detach(loadGrants(request), "share grants");
}

// Takes the number its request was started under. If request 1 is still waiting when request 2
// starts, the counter is 2 and the late reply of 1 is dropped, whether it succeeded or failed.
// Failures become the m_grantsFailed state and do not leave the task.
ui::ScreenTask<> ShareDialog::loadGrants(std::uint64_t request) {
  ApiClient& api = m_env.approval.api;
  const QString fileId = textOf(m_record, "file_id");
  std::optional<Json> grants;
  try {
    grants = co_await listShareGrants(api, fileId);
  } catch (const std::exception& e) {
    qCDebug(lcShare) << "share grants failed:" << e.what();
  }
  // Only the last request started is shown.
  if (request != m_grantsRequest) co_return;
  m_grantsFailed = !grants.has_value();
  m_grants = std::move(grants);
  render();
}

// Checks the inputs from cheapest to strictest, then hands them to the approval page and waits for
// its result. Each failed check sets the error and returns before the dialog becomes busy, with
// the inputs kept. The grant itself happens in the approval page's share branch, so this method
// only sees true, another value or an exception.
ui::ScreenTask<> ShareDialog::createShare() {
  if (m_busy) co_return;
  const QString email = m_email->text().trimmed();
  if (!hasEmailShape(email)) {
    m_errorText = QString::fromUtf8(kEmailMissing);
    render();
    co_return;
  }
  ApiClient& api = m_env.approval.api;
  // The signed-in address comes from the preferences; if none is stored, the comparison is
  // skipped. Case is ignored only for comparing, and the request carries the address as typed,
  // trimmed.
  const QString own = QString::fromStdString(api.prefs().getString("email").value_or(std::string()))
                          .trimmed()
                          .toLower();
  if (!own.isEmpty() && email.toLower() == own) {
    m_errorText = QStringLiteral("본인에게는 공유할 수 없습니다.");
    render();
    co_return;
  }
  // Unlike the address, the code is not trimmed: a space in it counts and is passed on. This copy
  // also outlives the input field, which is cleared after the grant.
  const QString code = m_code->text();
  if (code.size() < kMinShareCodeLength) {
    m_errorText = QStringLiteral("공유 코드를 8자 이상 입력해 주세요.");
    render();
    co_return;
  }
  if (std::optional<QString> weak = checkShareCodeStrength(code)) {
    m_errorText = std::move(weak);
    render();
    co_return;
  }
  // The previous outcome goes before the new attempt, which also hides the export and copy buttons
  // that belonged to it.
  m_errorText.reset();
  m_resultText.reset();
  m_granted = false;
  setBusy(true);

  ApprovalRequest request;
  request.record = m_record;
  const int limit = m_limit->currentData().toInt();
  // With the default choices this is 24.0 hours and a limit of 1; the unlimited choice, 0, becomes
  // nullopt.
  request.share =
      ShareRequest{email.toStdString(), static_cast<double>(m_validity->currentData().toInt()),
                   limit == 0 ? std::nullopt : std::optional<std::int64_t>(limit)};
  request.shareCode = code;

  std::optional<QString> failure;
  QVariant result;
  try {
    // Copied, since the page takes the environment by move and m_env is needed again for the next
    // attempt and for listing.
    ApprovalEnvironment environment = m_env.approval;
    QCoro::Task<QVariant> page = showApprovalPage(this, std::move(environment), std::move(request));
    result = co_await std::move(page);
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    qCDebug(lcShare) << "share failed:" << e.what();
    failure = QStringLiteral("공유하지 못했습니다. 서버 연결을 확인하고 다시 시도해 주세요.");
  }
  if (failure) {
    m_errorText = failure;
    setBusy(false);
    co_return;
  }
  // Only a real bool true counts as a grant. QVariant::toBool would also convert a number or a
  // text, so the type is checked first. Anything else ends quietly, without an error and with the
  // inputs left for another try.
  if (!(result.metaType() == QMetaType::fromType<bool>() && result.toBool())) {
    setBusy(false);
    co_return;
  }
  m_email->clear();
  // Kept after the field is cleared so that the copy button can still offer the code.
  m_lastCode = code;
  m_code->clear();
  m_codeHidden = true;
  m_showHistory = true;
  m_granted = true;
  m_resultText =
      email + QStringLiteral(
                  " 님에게 공유 권한을 줬습니다. 이제 받는 사람에게 두 가지를 보내 주세요.\n"
                  "① [보호된 파일(.qela) 내보내기]로 저장한 파일 (메일·메신저)\n"
                  "② 공유 코드 (문자·전화 등 다른 방법)\n"
                  "받는 사람은 QELA [파일 보호] → [받은 파일]에서 [열기] → 코드 입력 → 자기 "
                  "휴대폰 승인으로 엽니다.");
  // The flag is set directly because reloadGrants() renders at once; setBusy(false) would only
  // draw the history twice.
  m_busy = false;
  reloadGrants();
}

// The grant is taken by value: a reload during the wait replaces m_grants and deletes the row that
// started this flow.
ui::ScreenTask<> ShareDialog::revokeShareFlow(Json grant) {
  if (m_busy) co_return;
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (navigator == nullptr) co_return;
  const QString email = textOf(grant, "grantee_email");
  const QString shareId = textOf(grant, "share_id");
  auto* card = new ui::DialogCard(
      QStringLiteral("공유를 취소할까요?"),
      email + QStringLiteral(" 님의 공유를 취소합니다.\n") + QString::fromUtf8(kRevokeNote));
  card->addTextButton(QStringLiteral("유지하기"), false);
  card->addFilledButton(QStringLiteral("공유 취소"), true);
  const QVariant answer = co_await navigator->showDialog(card);
  // The busy flag is tested again because another operation may have begun while the confirmation
  // was open. A dismissed card gives an invalid answer and counts as a no.
  if (m_busy || !(answer.isValid() && answer.toBool())) co_return;
  m_errorText.reset();
  m_resultText.reset();
  m_granted = false;
  setBusy(true);
  std::optional<QString> failure;
  try {
    ApiClient& api = m_env.approval.api;
    co_await revokeShare(api, shareId);
    // Without a stored code the copy button stays hidden; otherwise the message about the
    // revocation would appear with an offer to copy a code.
    m_lastCode.reset();
    m_resultText = email + QStringLiteral(" 님의 공유를 취소했습니다.");
    m_busy = false;
    reloadGrants();
    // Success leaves here, so the lines after the handlers run only on failure.
    co_return;
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    qCDebug(lcShare) << "revoke failed:" << e.what();
    failure =
        QStringLiteral("공유를 취소하지 못했습니다. 서버 연결을 확인하고 다시 시도해 주세요.");
  }
  m_errorText = failure;
  setBusy(false);
}

ui::ScreenTask<> ShareDialog::copyLastCode() {
  if (!m_lastCode) co_return;
  // A copy, since a revocation or a new grant can change m_lastCode while the clipboard call is
  // waiting.
  const QString code = *m_lastCode;
  try {
    co_await m_guard->copyWithWipe(code);
  } catch (const std::exception& e) {
    // Nothing was copied, so nothing claims it was.
    qCWarning(lcShare) << "copy failed:" << e.what();
    co_return;
  }
  // Replaces the instructions shown after the grant. m_granted is untouched, so the export button
  // stays.
  m_resultText = QStringLiteral(
      "공유 코드를 복사했습니다. 60초 뒤 클립보드에서 지워집니다. 보호파일과 다른 방법으로 보내 "
      "주세요.");
  render();
}

// Safe to repeat at any time, as it only writes the current state into the widgets. Code that
// changes a state member must call it afterwards, directly or through setBusy() or reloadGrants().
void ShareDialog::render() {
  m_banner->setMessage(m_errorText.value_or(QString()));
  m_result->setVisible(m_resultText.has_value());
  m_result->setText(m_resultText.value_or(QString()));
  // Both are needed: a stored code alone, as during a new attempt, does not bring the button back.
  m_copy->setVisible(m_resultText.has_value() && m_lastCode.has_value());
  m_intro->setVisible(!m_resultText && !m_showHistory);

  m_segments->setCurrent(m_showHistory ? 1 : 0);
  m_newSegment->setEnabled(!m_busy);
  m_historySegment->setEnabled(!m_busy);

  m_newView->setVisible(!m_showHistory);
  m_email->setEnabled(!m_busy);
  m_code->setEchoMode(m_codeHidden ? QLineEdit::Password : QLineEdit::Normal);
  m_generate->setEnabled(!m_busy);
  m_validity->setEnabled(!m_busy);
  m_limit->setEnabled(!m_busy);

  m_historyView->setVisible(m_showHistory);
  // The rows are rebuilt on every render, which is also how their revoke buttons follow m_busy.
  if (m_showHistory) renderHistory(qobject_cast<QVBoxLayout*>(m_historyView->layout()));

  m_exportButton->setVisible(m_granted);
  m_exportButton->setEnabled(!m_busy);
  m_approveButton->setVisible(!m_showHistory);
  m_approveButton->setEnabled(!m_busy);
  m_approveButton->setText(m_busy ? QStringLiteral("처리하는 중…")
                                  : QStringLiteral("공유 설정 승인"));
}

// Draws one of four states, and the order matters: a failed request also leaves m_grants empty, so
// testing for a missing result first would show the progress bar forever.
void ShareDialog::renderHistory(QVBoxLayout* layout) {
  clearLayout(layout);
  QWidget* parent = m_historyView;
  if (m_grantsFailed) {
    layout->addWidget(ui::plainLabel(QStringLiteral("공유 내역을 불러오지 못했습니다."), parent));
    QPushButton* again = ui::cardButton(QStringLiteral("다시 불러오기"), false, parent);
    connect(again, &QPushButton::clicked, this, [this] { reloadGrants(); });
    layout->addWidget(again, 0, Qt::AlignLeft);
    return;
  }
  if (!m_grants) {
    auto* progress = new QProgressBar(parent);
    progress->setObjectName(QStringLiteral("shareGrantsLoading"));
    // An equal minimum and maximum of 0 makes QProgressBar show activity without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumSize(120, 6);
    layout->addWidget(progress, 0, Qt::AlignHCenter);
    return;
  }
  if (m_grants->empty()) {
    layout->addWidget(secondaryLabel(QStringLiteral("아직 공유한 사람이 없습니다."), parent));
    return;
  }
  // The note explains revocation, so it is left out when no row can be revoked.
  if (std::any_of(m_grants->begin(), m_grants->end(), isActive)) {
    layout->addWidget(secondaryLabel(QString::fromUtf8(kRevokeNote), parent));
  }
  for (const Json& grant : *m_grants) {
    auto* row = new QFrame(parent);
    row->setObjectName(QStringLiteral("shareGrantRow"));
    row->setStyleSheet(
        QStringLiteral("#shareGrantRow { border: 1px solid #E4E4E8; "
                       "border-radius: 12px; }"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 8, 8, 8);
    auto* texts = new QVBoxLayout;
    QLabel* title = ui::plainLabel(textOf(grant, "grantee_email"), row);
    title->setObjectName(QStringLiteral("shareGrantTitle"));
    title->setStyleSheet(QStringLiteral("font-weight: bold;"));
    // Limits a long address to two lines: with a line spacing of 17 pixels the maximum is 17 * 2 +
    // 2 = 36.
    title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
    texts->addWidget(title);
    QLabel* subtitle = secondaryLabel(shareGrantSubtitle(grant), row);
    subtitle->setObjectName(QStringLiteral("shareGrantSubtitle"));
    texts->addWidget(subtitle);
    line->addLayout(texts, 1);
    if (isActive(grant)) {
      auto* revoke = new QToolButton(row);
      revoke->setObjectName(QStringLiteral("shareRevoke"));
      revoke->setText(QStringLiteral("취소"));
      ui::styleAsTextButton(revoke);
      revoke->setEnabled(!m_busy);
      // The lambda holds its own copy of the grant, because the loop's reference points into
      // m_grants, which the next reload empties.
      connect(revoke, &QToolButton::clicked, this,
              [this, grant] { detach(revokeShareFlow(grant), "revoke share"); });
      line->addWidget(revoke);
    }
    layout->addWidget(row);
  }
}

// The caller's wait for the dialog, not the dialog's own work: it ends also when the dialog is
// gone, so it keeps a plain task and asks after the dialog itself.
QCoro::Task<bool> ShareDialog::show(ui::Navigator& navigator, ShareEnvironment environment,
                                    Json record) {
  auto* dialog = new ShareDialog(std::move(environment), std::move(record));
  // The dialog may be destroyed while this waits, so it is reached only through the QPointer,
  // which becomes null then.
  const QPointer<ShareDialog> alive(dialog);
  const QVariant result = co_await navigator.showDialog(dialog);
  // A wipe already scheduled still runs; nothing more is copied from this dialog.
  if (alive) alive->m_guard->markDisposed();
  // True comes from the export button alone; closing with an empty value, or any value that is not
  // a bool, gives false.
  co_return result.metaType() == QMetaType::fromType<bool>() && result.toBool();
}

}  // namespace qela::app
