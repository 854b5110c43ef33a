/*
 * Lists the account's devices and lets the user approve, reject, rename or revoke them.
 * FileListView loads the rows through loadDevices() and draws each with deviceRow(), whose buttons
 * start one of three flows. A flow asks in a dialog, sets m_busy, calls the device service and
 * then reloads the list or, for this PC, ends the session. m_busy keeps a second action from
 * starting, and m_activePhoneCount, set by each load, protects the last active phone from being
 * revoked.
 */
#include "qela/app/devices/devices_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

#include "qela/app/devices/device_dialogs.h"
#include "qela/app/file_list/file_list_view.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/navigator.h"

Q_DECLARE_LOGGING_CATEGORY(lcDevices)

namespace qela::app {
namespace {

constexpr std::chrono::milliseconds kNoticeTime{4000};

QLabel* textLabel(const QString& text, const char* name, const QString& style, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  // Device names come from the service's reply, so they are shown literally and not as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (!style.isEmpty()) label->setStyleSheet(style);
  return label;
}

QPushButton* rowButton(const QString& label, bool filled, const char* name, QWidget* parent) {
  QPushButton* button = ui::cardButton(label, filled, parent);
  button->setObjectName(QString::fromLatin1(name));
  // Marks the button for setBusy(), which looks through the list's buttons and leaves those
  // without this property alone.
  button->setProperty("rowAction", true);
  return button;
}

}  // namespace

DevicesPage::DevicesPage(AppContext& context, DeviceSigner& signer, ui::ListKey listKey,
                         QWidget* parent)
    : QWidget(parent), m_context(context), m_signer(signer) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Dismissing the banner clears the stored error as well as the text.
  m_banner = new ui::ErrorBanner(
      {}, [this] { setError(std::nullopt); }, this);
  column->addWidget(m_banner);

  auto* note = textLabel(QStringLiteral("새 PC나 휴대폰은 같은 이메일로 로그인한 뒤, 휴대폰 QELA "
                                        "앱의 이 탭에서 [등록 승인]을 눌러 추가합니다."),
                         "headerNote", QStringLiteral("color: #5A6270;"), nullptr);
  // The list's header sits flush with its edges; the note keeps the cards' inset.
  auto* header = new QWidget;
  auto* headerLayout = new QVBoxLayout(header);
  headerLayout->setContentsMargins(20, 12, 20, 4);
  headerLayout->addWidget(note);

  FileListOptions options;
  options.key = std::move(listKey);
  // The callbacks capture the page itself. The list is its child, and both work on page state: the
  // loader sets the phone count that the row builder reads.
  options.loader = [this]() -> QCoro::Task<FileRows> { co_return co_await loadDevices(); };
  options.rowBuilder = [this](const FileRow& row) { return deviceRow(row); };
  options.emptyIcon = ui::Icon::devices;
  options.emptyTitle = QStringLiteral("등록된 기기가 없습니다");
  options.emptyMessage = QStringLiteral("로그인한 기기가 자동으로 등록됩니다.");
  options.header = header;
  m_list = new FileListView(std::move(options), this);
  column->addWidget(m_list, 1);

  // Both signals mean that the shown list may be out of date, and both lead to the same guarded
  // reload.
  connect(&m_context.api, &ApiClient::devicesTickChanged, this, [this] { reloadFromNotifier(); });
  connect(&m_context.api, &ApiClient::deviceIdListChanged, this, [this] { reloadFromNotifier(); });
}

DevicesPage::~DevicesPage() = default;

// Reloads after a change reported by ApiClient. A signal that comes while the page is hidden or
// busy is dropped and not kept for later.
void DevicesPage::reloadFromNotifier() {
  // A running action reloads the list itself when it succeeds.
  if (m_busy || !isVisible()) return;
  detach(m_list->reloadList(), "devices reload");
}

ui::ScreenTask<FileRows> DevicesPage::loadDevices() {
  const Json devices = co_await m_context.api.fetchDevices();
  // Must be set before the rows are returned, because deviceRow() uses the count to decide whether
  // a phone may be revoked.
  m_activePhoneCount = app::activePhoneCount(deviceRecords(devices));
  co_return FileRows(devices.begin(), devices.end());
}

// Builds the card for one device. A pending device gets approve and reject, any other gets rename
// and revoke. The row holds no live state: a changed name or status shows up when the list is
// loaded again and the card rebuilt.
QWidget* DevicesPage::deviceRow(const FileRow& row) {
  const DeviceRecord device = DeviceRecord::fromJson(row);
  // currentDeviceId() may hold no value; an empty optional equals no string, so then no row is
  // marked as this device.
  const bool thisDevice = device.deviceId == m_context.api.currentDeviceId();
  // With a count of 1 the one active phone is locked; with 2 neither is. Phones that are not
  // active stay revocable.
  const bool lastPhone = device.isActivePhone() && m_activePhoneCount <= 1;

  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("deviceRow"));
  card->setProperty("deviceId", device.deviceId);
  auto* layout = new QHBoxLayout(card);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);
  auto* icon = new ui::ToneBadge(ui::Icon::devices,
                                 device.isPending() ? ui::QelaTone::warning : ui::QelaTone::brand,
                                 40, 20, card);
  // The shared icon set has one sign for all devices; a phone and a monitor tell them apart.
  icon->setText(device.isPhone() ? QStringLiteral("📱") : QStringLiteral("🖥"));
  icon->setToolTip(device.isPhone() ? QStringLiteral("휴대폰") : QStringLiteral("PC"));
  layout->addWidget(icon, 0, Qt::AlignTop);

  auto* text = new QWidget(card);
  auto* lines = new QVBoxLayout(text);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(4);
  auto* title = textLabel(device.name, "title", QStringLiteral("font-weight: bold;"), text);
  // Limits the title to two lines: at a line spacing of 16 pixels that is 16 * 2 + 2 = 34.
  title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
  lines->addWidget(title);
  QString subtitle = device.isPending() ? QStringLiteral("새 기기 등록 요청")
                     : device.isPhone() ? QStringLiteral("파일 열람·승인용 휴대폰")
                                        : QStringLiteral("보호파일을 여는 PC");
  if (!device.isPending() && thisDevice) subtitle += QStringLiteral(" · 이 기기");
  lines->addWidget(textLabel(subtitle, "subtitle", QStringLiteral("color: #1F5FBF;"), text));
  QString description;
  if (device.isPending()) {
    description = QStringLiteral(
        "내가 로그인한 기기가 맞는지 확인해 주세요. 승인해도 기존 기기는 "
        "계속 사용할 수 있습니다.");
  } else {
    description = device.platform;
    // A device with no recorded time shows just its platform, without an empty "last seen" part.
    if (device.lastSeenAt) {
      description += QStringLiteral(" · 최근 접속 ") + formatLastSeen(device.lastSeenAt);
    }
  }
  lines->addWidget(textLabel(description, "description", QStringLiteral("color: #5A6270;"), text));

  auto* buttons = new QWidget(text);
  auto* buttonRow = new QHBoxLayout(buttons);
  buttonRow->setContentsMargins(0, 4, 0, 0);
  buttonRow->setSpacing(8);
  if (device.isPending()) {
    QPushButton* approve = rowButton(QStringLiteral("등록 승인"), true, "approveButton", buttons);
    QPushButton* reject = rowButton(QStringLiteral("등록 거절"), false, "rejectButton", buttons);
    // The lambda holds a copy of the record, so the flow keeps working on the device that was
    // clicked even if the reload replaces this row.
    connect(approve, &QPushButton::clicked, this,
            [this, device] { detach(decideDeviceFlow(device, true), "device approval"); });
    connect(reject, &QPushButton::clicked, this,
            [this, device] { detach(decideDeviceFlow(device, false), "device rejection"); });
    buttonRow->addWidget(approve);
    buttonRow->addWidget(reject);
  } else {
    QPushButton* rename = rowButton(QStringLiteral("✎ 이름 변경"), false, "renameButton", buttons);
    QPushButton* revoke = rowButton(QStringLiteral("해지"), false, "revokeButton", buttons);
    // Stored on the button so that setBusy(false) can tell it from the others and leave it
    // disabled.
    revoke->setProperty("lastPhone", lastPhone);
    revoke->setEnabled(!lastPhone);
    connect(rename, &QPushButton::clicked, this,
            [this, device] { detach(renameDeviceFlow(device), "device rename"); });
    connect(revoke, &QPushButton::clicked, this,
            [this, device] { detach(revokeDeviceFlow(device), "device revoke"); });
    buttonRow->addWidget(rename);
    buttonRow->addWidget(revoke);
  }
  buttonRow->addStretch(1);
  for (QPushButton* b : buttons->findChildren<QPushButton*>()) {
    // A flow reloads the list while m_busy is still set, so rows built then must start disabled.
    // setBusy(false) enables them at the end of the flow.
    if (m_busy) b->setEnabled(false);
  }
  lines->addWidget(buttons);
  if (lastPhone) {
    lines->addWidget(textLabel(QStringLiteral("마지막 인증 휴대폰은 해지할 수 없습니다. 다른 "
                                              "휴대폰을 먼저 등록해 주세요."),
                               "lastPhoneNote", QStringLiteral("color: #8A6A00;"), text));
  }
  layout->addWidget(text, 1);
  return card;
}

// Switches the row buttons together with the flag. When an action ends, a revoke button marked
// lastPhone stays disabled: with busy false its property alone keeps it so.
void DevicesPage::setBusy(bool busy) {
  m_busy = busy;
  for (QPushButton* b : m_list->findChildren<QPushButton*>()) {
    if (!b->property("rowAction").toBool()) continue;
    b->setEnabled(!busy && !b->property("lastPhone").toBool());
  }
}

// Keeps the message and the banner in step; std::nullopt empties both.
void DevicesPage::setError(std::optional<QString> text) {
  m_errorText = std::move(text);
  m_banner->setMessage(m_errorText.value_or(QString()));
}

ui::ScreenTask<> DevicesPage::renameDeviceFlow(DeviceRecord device) {
  ui::Navigator* navigator = ui::Navigator::of(this);
  // Without a navigator there is nowhere to show the dialog, so the flow ends before anything has
  // changed.
  if (m_busy || navigator == nullptr) co_return;
  const std::optional<QString> answer = co_await showRenameDeviceDialog(*navigator, device.name);
  // m_busy is tested again because it is not set while the dialog is open, and another action may
  // have started in the meantime.
  if (!answer || m_busy) co_return;
  const QString name = answer->trimmed();
  // A blank or unchanged name sends no request. For a device named "Desk", the answer " Desk " is
  // trimmed to the same name and ends here.
  if (name.isEmpty() || name == device.name) co_return;
  setBusy(true);
  try {
    co_await renameDevice(m_context.api, device.deviceId, name);
    // Reloaded while still busy, so the old rows cannot be clicked before the new ones stand.
    co_await m_list->reloadList();
    setError(std::nullopt);
  } catch (const ApiError& e) {
    setError(e.message());
  } catch (const ObjectGone&) {
  } catch (const std::exception&) {
    setError(QStringLiteral("기기 이름을 변경하지 못했습니다. 다시 시도해 주세요."));
  }
  // The handlers above do not return, so success and a caught error alike come through here and
  // free the buttons.
  setBusy(false);
}

namespace {

// Once the service took this PC's revocation the session ends, whether or not the tab still
// stands: nothing of the tab is touched here.
QCoro::Task<> revokeThisDeviceAndSignOut(AppContext& context, QString deviceId) {
  // The revocation comes first: if the service refuses it, the exception leaves here with the
  // files still open and the session intact.
  co_await revokeDevice(context.api, std::move(deviceId));
  co_await context.openedFiles.closeAllOpenedFiles();
  co_await context.api.signOut();
}

}  // namespace

// Revokes a device after confirmation. Another device leads to a list reload, this PC to the end
// of its own session, so the two cases part after the dialog.
ui::ScreenTask<> DevicesPage::revokeDeviceFlow(DeviceRecord device) {
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (m_busy || navigator == nullptr) co_return;
  // Settled before the dialog opens, so that the warning shown and the action taken rest on the
  // same answer.
  const bool thisDevice = device.deviceId == m_context.api.currentDeviceId();
  const bool confirmed = co_await showRevokeDeviceDialog(*navigator, device, thisDevice);
  if (!confirmed || m_busy) co_return;
  setBusy(true);
  try {
    if (thisDevice) {
      co_await revokeThisDeviceAndSignOut(m_context, device.deviceId);
      // The list is not reloaded here, since its request would need the session that has just
      // ended. The router picks the next page instead.
      recheckHomeRouter(this);
    } else {
      co_await revokeDevice(m_context.api, device.deviceId);
      co_await m_list->reloadList();
      setError(std::nullopt);
    }
  } catch (const ApiError& e) {
    setError(e.message());
  } catch (const ObjectGone&) {
  } catch (const std::exception& e) {
    qCWarning(lcDevices).noquote()
        << QStringLiteral("revoke failed: ") + QString::fromUtf8(e.what());
    setError(QStringLiteral("기기를 해지하지 못했습니다."));
  }
  setBusy(false);
}

// Approves or rejects a pending device. Both choices share one path; approve only selects the
// dialog, the signed word, the request path and the notice.
ui::ScreenTask<> DevicesPage::decideDeviceFlow(DeviceRecord device, bool approve) {
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (m_busy || navigator == nullptr) co_return;
  const bool confirmed = co_await showDeviceDecisionDialog(*navigator, device, approve);
  if (!confirmed || m_busy) co_return;
  setBusy(true);
  try {
    // Fetches the challenge anew, so a row that was decided elsewhere since the last load ends in
    // an ApiError whose message goes to the banner.
    co_await decideDeviceRegistration(m_context.api, m_signer, device.deviceId, approve);
    co_await m_list->reloadList();
    setError(std::nullopt);
    // Looked up again and tested, as the pointer from before the awaits may no longer be the right
    // one. A missing navigator costs just the notice, not the decision.
    if (ui::Navigator* nav = ui::Navigator::of(this)) {
      nav->showSnackBar(approve ? QStringLiteral("기기 등록을 승인했습니다.")
                                : QStringLiteral("기기 등록을 거절했습니다."),
                        kNoticeTime);
    }
  } catch (const ApiError& e) {
    setError(e.message());
  } catch (const ObjectGone&) {
  } catch (const std::exception& e) {
    qCWarning(lcDevices).noquote()
        << QStringLiteral("device decision failed: ") + QString::fromUtf8(e.what());
    setError(QStringLiteral("서버에 연결할 수 없습니다."));
  }
  setBusy(false);
}

// Creates the page with its tab entry. The same key goes to the list and to the ShellTab, so the
// shell can refer to this very list. The page has no parent yet; whoever takes the ShellTab has to
// place it.
ShellTab devicesTab(AppContext& context, DeviceSigner& signer) {
  ui::ListKey key = ui::makeListKey();
  auto* page = new DevicesPage(context, signer, key);
  return ShellTab{page, {key}};
}

}  // namespace qela::app
