/*
 * Turns the service's approval records into cards in a list. The list view calls the loader, which
 * fetches and checks the reply, and then the row builder for each record. The label, colour and
 * condition functions work on plain values and keep no state, so they can be used without a tab.
 * Record fields are checked for presence and type before use, since they come straight from the
 * service.
 */
#include "qela/app/tabs/history_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "qela/app/devices/device_service.h"
#include "qela/app/file_list/file_list_view.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/json_text.h"
#include "qela/app/services/service_numbers.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/ui/components.h"
#include "tab_look.h"

namespace qela::app {
namespace {

const QColor kGreen(0x15, 0x80, 0x3D);
const QColor kRed(0xB9, 0x1C, 0x1C);
const QColor kGrey(0x6B, 0x72, 0x80);
const QColor kNearBlack(0x17, 0x17, 0x1B);

// Decides both the extra recipient line on the card and the chip's wording for a finished record.
bool isShareGrant(const FileRow& record) {
  return textOf(record, "action_type") == QStringLiteral("SHARE_GRANT");
}

// A count of the service as a label shows it: whole, and never beyond what it can mean.
std::optional<QString> countText(const nlohmann::json& value) {
  // A value that is no usable count gives nothing, and the caller chooses what to show instead.
  const std::optional<qint64> count = wholeNumberWithin(value, 0, kMaxShownCount);
  if (!count) return std::nullopt;
  return QString::number(*count);
}

}  // namespace

QString approvalStatusLabel(const QString& status) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"WAITING_QR", "QR 스캔 대기"}, {"PENDING_A1", "휴대폰 승인 대기"},
      {"APPROVED", "승인 완료"},      {"CONSUMED", "파일 열람 완료"},
      {"EXPIRED", "시간 초과"},       {"CANCELLED", "취소함"},
      {"DENIED", "승인 거부"},        {"FAILED", "열기 실패"},
  };
  // The match is exact and case-sensitive. The labels are Korean, so they are read as UTF-8, while
  // the codes are plain ASCII and compare as Latin-1.
  for (const auto& [code, text] : kLabels) {
    if (status == QLatin1String(code)) return QString::fromUtf8(text);
  }
  return status;
}

QColor approvalStatusColor(const QString& status) {
  // Codes not named here, such as WAITING_QR or one the app does not know, fall through to near
  // black.
  if (status == QLatin1String("CONSUMED") || status == QLatin1String("APPROVED")) return kGreen;
  if (status == QLatin1String("EXPIRED") || status == QLatin1String("DENIED")) return kRed;
  if (status == QLatin1String("CANCELLED")) return kGrey;
  return kNearBlack;
}

QString shareConditionsText(const FileRow& record) {
  const auto share = record.find("share_request");
  // The only way to an empty result: past this point the opens part is always added. A
  // share_request without hours and max_opens gives just "열람 횟수 제한 없음".
  if (share == record.end() || !share->is_object()) return {};
  QStringList parts;
  // Cut, never rounded: 23.9 hours are 23.
  const auto hours = share->find("hours");
  if (const auto text = hours != share->end() ? countText(*hours) : std::nullopt) {
    parts << *text + QStringLiteral("시간");
  }
  const auto maxOpens = share->find("max_opens");
  if (const auto text = maxOpens != share->end() ? countText(*maxOpens) : std::nullopt) {
    parts << QStringLiteral("최대 ") + *text + QStringLiteral("회 열람");
  } else {
    parts << QStringLiteral("열람 횟수 제한 없음");
  }
  return parts.join(QStringLiteral(" · "));
}

// A consumed share grant reads "공유 완료" instead of "파일 열람 완료", because nothing was opened by it.
// The colour follows the status alone, so it is the same green either way.
ShareStatusChip::ShareStatusChip(const QString& status, bool shareGrant, QWidget* parent)
    : QWidget(parent),
      m_label(shareGrant && status == QLatin1String("CONSUMED") ? QStringLiteral("공유 완료")
                                                                : approvalStatusLabel(status)),
      m_color(approvalStatusColor(status)) {
  setObjectName(QStringLiteral("shareStatusChip"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* text = new QLabel(m_label, this);
  text->setObjectName(QStringLiteral("chipLabel"));
  // An unknown status is shown as the service sent it; plain text keeps Qt from reading markup in
  // it.
  text->setTextFormat(Qt::PlainText);
  // The same colour is used twice, solid for the text and at 10% behind it. Green gives "#15803d"
  // and rgba(21, 128, 61, 10%). Each arg call fills the lowest marker left, so their order
  // matters.
  text->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: 600; background: rgba(%2, "
                                     "%3, %4, 10%); border-radius: 8px; padding: 3px 10px; }")
                          .arg(m_color.name())
                          .arg(m_color.red())
                          .arg(m_color.green())
                          .arg(m_color.blue()));
  layout->addWidget(text);
  // Cards share the tallest one's height; the chip keeps its own.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QWidget* historyRecordCard(const FileRow& record) {
  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("historyRecordCard"));
  auto* lines = new QVBoxLayout(card);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(6);

  auto* name = ui::plainLabel(textOf(record, "file_name"), card,
                              QStringLiteral("font-weight: bold;"), "fileName");
  // A cap, not a fixed height: with a line spacing of 18 the name may take up to 38 pixels, and a
  // short one takes less.
  name->setMaximumHeight(name->fontMetrics().lineSpacing() * 2 + 2);
  lines->addWidget(name);

  const bool grant = isShareGrant(record);
  if (grant) {
    QString email;
    const auto share = record.find("share_request");
    // shareConditionsText makes the same check, so without the object neither an address nor
    // conditions are added.
    if (share != record.end() && share->is_object()) email = textOf(*share, "email");
    QString line = QStringLiteral("공유 · ") + email;
    const QString conditions = shareConditionsText(record);
    if (!conditions.isEmpty()) line += QStringLiteral(" · ") + conditions;
    lines->addWidget(ui::plainLabel(line, card, kSecondaryStyle, "shareLine"));
  }

  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(new ShareStatusChip(textOf(record, "status"), grant, card));
  const auto t0 = record.find("t0");
  // get<double> throws on a string or null, so such a start time is left out and the rest of the
  // card still shows.
  if (t0 != record.end() && t0->is_number()) {
    row->addWidget(
        ui::plainLabel(formatLastSeen(t0->get<double>()), card, kSecondaryStyle, "startTime"));
  }
  // Keeps the chip and the time at the left. The stretch below the row takes the spare height when
  // the card is made taller, so the lines stay at the top.
  row->addStretch(1);
  lines->addLayout(row);
  lines->addStretch(1);
  return card;
}

QCoro::Task<FileRows> fetchHistory(ApiClient& api) {
  const Json reply = co_await api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/history"));
  // Without this check a null reply would pass as an empty history, and an object would be taken
  // apart into its values as if they were records.
  if (!reply.is_array()) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  co_return FileRows(reply.begin(), reply.end());
}

HistoryTab::HistoryTab(ApiClient& api, ui::ListKey listKey, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 12, 0, 0);
  FileListOptions options;
  options.key = std::move(listKey);
  // Holds the client by reference and runs again on a reload, so the client must outlive the list.
  options.loader = [&api] { return fetchHistory(api); };
  options.rowBuilder = [](const FileRow& row) { return historyRecordCard(row); };
  options.emptyIcon = ui::Icon::history;
  options.emptyTitle = QStringLiteral("아직 기록이 없습니다");
  options.emptyMessage = QStringLiteral("보호파일을 열면 여기에 기록이 남습니다.");
  m_list = new FileListView(std::move(options), this);
  column->addWidget(m_list, 1);
}

// The tab and the shell share one key, which is how a reload asked of the shell reaches this list.
ShellTab historyTab(ApiClient& api) {
  ui::ListKey key = ui::makeListKey();
  return ShellTab{new HistoryTab(api, key), {key}};
}

}  // namespace qela::app
