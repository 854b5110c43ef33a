#pragma once
// The devices page's dialogs: renaming a device, confirming a revocation, and confirming the
// approval or rejection of a new device's registration.

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>

namespace qela::app {

namespace ui {
class Navigator;
}

struct DeviceRecord;

inline constexpr int kDeviceNameMaxLength = 64;

// The field's text from "저장" or Enter; none from "취소" or a tap outside.
QCoro::Task<std::optional<QString>> showRenameDeviceDialog(ui::Navigator& navigator,
                                                           QString currentName);
// True only from the filled "해지".
QCoro::Task<bool> showRevokeDeviceDialog(ui::Navigator& navigator, DeviceRecord device,
                                         bool thisDevice);
// True only from the filled "승인" or "거절".
QCoro::Task<bool> showDeviceDecisionDialog(ui::Navigator& navigator, DeviceRecord device,
                                           bool approve);

// The body of the decision dialog, lines joined by line breaks.
QString deviceDecisionDialogText(const DeviceRecord& device, bool approve);

}  // namespace qela::app
