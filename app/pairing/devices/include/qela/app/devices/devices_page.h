#pragma once
// The "내 기기" tab: the account's phones and PCs in the shared list component, with rename,
// revoke and the signed approval or rejection of a new device. One action runs at a time;
// while it runs every row button is off and reloads asked for by the notifiers are dropped.

#include <qcoro/qcorotask.h>

#include <QWidget>
#include <optional>

#include "qela/app/devices/device_service.h"
#include "qela/app/file_list/file_list_rows.h"
#include "qela/app/ui/list_handle.h"
#include "qela/app/ui/screen_task.h"

namespace qela::app {

struct AppContext;
struct ShellTab;
class FileListView;

namespace ui {
class ErrorBanner;
}

class DevicesPage final : public QWidget {
  Q_OBJECT

 public:
  DevicesPage(AppContext& context, DeviceSigner& signer, ui::ListKey listKey = {},
              QWidget* parent = nullptr);
  ~DevicesPage() override;

  FileListView* list() const { return m_list; }
  bool isBusy() const { return m_busy; }
  const std::optional<QString>& errorText() const { return m_errorText; }
  int activePhoneCount() const { return m_activePhoneCount; }

  ui::ScreenTask<> renameDeviceFlow(DeviceRecord device);
  ui::ScreenTask<> revokeDeviceFlow(DeviceRecord device);
  ui::ScreenTask<> decideDeviceFlow(DeviceRecord device, bool approve);

 private:
  ui::ScreenTask<FileRows> loadDevices();
  QWidget* deviceRow(const FileRow& row);
  void reloadFromNotifier();
  void setBusy(bool busy);
  void setError(std::optional<QString> text);

  AppContext& m_context;
  DeviceSigner& m_signer;
  ui::ErrorBanner* m_banner;
  FileListView* m_list;
  std::optional<QString> m_errorText;
  bool m_busy = false;
  int m_activePhoneCount = 0;
};

// The devices tab of the main shell with the key of its list.
ShellTab devicesTab(AppContext& context, DeviceSigner& signer);

}  // namespace qela::app
