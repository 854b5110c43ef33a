#pragma once
// The harness of the device tests: the shell's harness (real ApiClient against the fake
// service, the router in a window) with a machine-id file of the test's own, hand-fired
// timers and the registration page joined to the router; tests that want the service's state
// rather than scripted replies start the server model.

#include <QTemporaryDir>
#include <fstream>

#include "qela/app/devices/device_identity.h"
#include "qela/app/devices/device_registration_page.h"
#include "qela/app/services/api_error.h"
#include "qela/app/ui/manual_timers.h"
#include "qela/testing/run_task.h"
#include "qela/testing/server_model.h"
#include "shell_fixture.h"

namespace qela::app {

using qela::testing::finish;
using qela::testing::run;
using qela::testing::start;

// The ApiError a task failed with; none when it succeeded or failed otherwise.
template <typename T>
std::optional<ApiError> apiErrorOf(QCoro::Task<T>&& task) {
  auto p = start(std::move(task));
  if (!finish(p) || !p->error) return std::nullopt;
  try {
    std::rethrow_exception(p->error);
  } catch (const ApiError& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

class DevicesFixture : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(prefs.set(kAppModePreference, std::string("server")).ok());
    ASSERT_TRUE(dir.isValid());
    machineIdFile = std::filesystem::path(dir.path().toStdString()) / "machine-id";
    writeMachineId("4c4c4544004a3510804bb4c04f4e5a31\n");
    identity = std::make_unique<DeviceIdentity>(
        store, DeviceIdentitySources{.machineIdFile = machineIdFile,
                                     .hostName = [this] { return hostName; }});
    context->pages.deviceRegistrationPage = [this](AppContext& c) -> QWidget* {
      return new DeviceRegistrationPage(c, *identity, timers);
    };
  }

  // The service's devices as a stateful model; scripts still win for their exact paths.
  void useModel() { model = std::make_unique<qela::testing::ServerModel>(service, "u1"); }
  static qela::testing::ServerModel::Device modelDevice(std::string id, std::string name,
                                                        std::string platform, std::string status) {
    qela::testing::ServerModel::Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.platform = std::move(platform);
    d.status = std::move(status);
    return d;
  }

  void writeMachineId(const std::string& text) {
    std::ofstream(machineIdFile, std::ios::binary | std::ios::trunc) << text;
  }

  // Signed in with a verified e-mail and no device of this PC stored.
  void signedInWithoutDevice() {
    storeLegacySession();
    ASSERT_TRUE(prefs.remove("device_id").ok());
    ASSERT_TRUE(prefs.remove("device_user_id").ok());
    ASSERT_TRUE(prefs.remove("device_status").ok());
    scriptProfile(true);
  }

  DeviceRegistrationPage* page() const {
    return router() == nullptr ? nullptr
                               : dynamic_cast<DeviceRegistrationPage*>(router()->screenWidget());
  }

  std::string text(const char* key) { return prefs.getString(key).value_or("<none>"); }

  std::size_t postsTo(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.method == "POST" && r.path == path ? 1 : 0;
    return n;
  }

  QTemporaryDir dir;
  std::filesystem::path machineIdFile;
  QString hostName = QStringLiteral("DESKTOP-AB12CD.LOCAL");
  ManualTimers timers;
  std::unique_ptr<DeviceIdentity> identity;
  std::unique_ptr<qela::testing::ServerModel> model;
};

}  // namespace qela::app
