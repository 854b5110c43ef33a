#pragma once
// The whole app in a test: the program's own main window and native host (HostWindow) and the
// app's real object graph (AppServices), in fresh HOME, XDG and TMPDIR folders, against the
// stateful service model on the fake service, with the evidence kit's phone of each account,
// a file picker that answers from a queue and an editor that stands in for the programs the
// decrypted copies are handed to. Several apps may share one service, one per PC.

#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_window.h"
#include "qela/app/entry/app_services.h"
#include "qela/app/ui/file_picker.h"
#include "qela/channels/channel_registry.h"
#include "qela/evidence/approval_phone.h"
#include "qela/shell/launcher.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/server_model.h"

namespace qela::app::harness {

// An account of the service, with the password it signs in with.
struct Account {
  std::string userId;
  std::string email;
  std::string token;
  std::string password;
};

// The service the apps talk to: the server model on a fake HTTPS service, and one phone per
// account. The model's own user ("nobody") owns nothing. While it lives the process trusts the
// service's test certificate, as a PC trusts the real service's, so that the clients of their
// own (the update check) reach it too. It outlives the PCs made on it and gives the process
// back the trust, HOME, XDG and TMPDIR values it found.
class ServiceWorld {
 public:
  ServiceWorld();
  ~ServiceWorld();

  void addAccount(const Account& account);
  // The phone of an account made on the service (signed up), which approves its sessions.
  void addPhone(const std::string& userId);
  bool hasPhone(const std::string& userId) const { return m_phones.contains(userId); }
  testing::FakeService& service() { return m_service; }
  testing::ServerModel& model() { return m_model; }
  const evidence::ApprovalPhone& phoneOf(const std::string& userId) const;
  // The service's address and the trust anchor of its test certificate.
  ApiClientConfig config() const;

  // Sessions the PC asked for that wait for the phone (WAITING_QR or PENDING_A1), oldest first.
  std::vector<std::string> waitingSessions() const;
  // The phone of the session's account approves it; false when it is not waiting.
  bool approve(const std::string& sessionId);
  // PCs waiting for the phone to let them join the account.
  std::vector<std::string> pendingDevices() const;

 private:
  testing::FakeService m_service;
  testing::ServerModel m_model{m_service, "nobody"};
  std::map<std::string, std::unique_ptr<evidence::ApprovalPhone>> m_phones;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_environment;
  QSslConfiguration m_trust;  // the process's default before
};

// Answers the app's file and folder choosers from a queue, one answer a question; an empty
// queue or a queued none is a cancel. Saves write the chosen file as the real picker does: a
// temporary beside it renamed over it.
class ScriptedPicker final : public ui::FilePicker {
 public:
  std::deque<std::optional<QString>> answers;
  QStringList titles;  // of every question asked, in order
  int unanswered = 0;  // questions asked with the queue empty

  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget* over, QString title,
                                                      QStringList extensions,
                                                      QString startFolder) override;
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget* over, QString title,
                                                     QStringList extensions,
                                                     QString startFolder) override;
  QCoro::Task<std::optional<QString>> pickFolder(QWidget* over, QString title,
                                                 QString startFolder) override;
  QCoro::Task<std::optional<QString>> saveBytes(QWidget* over, QString title, QString suggestedName,
                                                QByteArray bytes, QString startFolder) override;
  QCoro::Task<std::optional<QString>> pickSavePath(QWidget* over, QString title,
                                                   QString suggestedName,
                                                   QString startFolder) override;

 private:
  std::optional<QString> next(const QString& title);
};

// Stands in for the programs decrypted copies are handed to: refuses what the real launcher
// refuses, records the path and may act on the copy as an editor would.
class FakeEditor final : public platform::Launcher {
 public:
  Result<platform::LaunchedProgram, platform::LaunchError> open(
      const std::filesystem::path& file) override;

  std::vector<std::filesystem::path> opened;
  std::function<void(const std::filesystem::path&)> onOpen;
};

// One PC running the app: its own HOME, XDG and TMPDIR folders under `home` (made fresh), the
// native host and main window as the program makes them, and AppServices with the service
// world's address, the scripted picker and the fake editor. The environment is set while the
// app is made; every object keeps the folders it resolved then.
class AppInstance {
 public:
  AppInstance(ServiceWorld& world, const std::filesystem::path& home);
  // With another file picker in place of the scripted one (a person's own choosers, say);
  // picker() then has none to give.
  AppInstance(ServiceWorld& world, const std::filesystem::path& home,
              std::unique_ptr<ui::FilePicker> picker);
  ~AppInstance();

  AppInstance(const AppInstance&) = delete;
  AppInstance& operator=(const AppInstance&) = delete;

  host::HostWindow& window() { return *m_window; }
  AppContext& context() { return m_services->context(); }
  ScriptedPicker& picker() {
    if (m_picker == nullptr) throw std::logic_error("this PC answers its choosers itself");
    return *m_picker;
  }
  FakeEditor& editor() { return *m_editor; }
  const std::filesystem::path& home() const { return m_home; }

 private:
  std::filesystem::path m_home;
  channels::ChannelRegistry m_channels;
  std::unique_ptr<host::HostWindow> m_window;
  ScriptedPicker* m_picker = nullptr;
  FakeEditor* m_editor = nullptr;
  QPointer<AppServices> m_services;  // a child of the window
};

// Points HOME, the XDG folders and TMPDIR at fresh folders under `home`.
void useFreshHome(const std::filesystem::path& home);

}  // namespace qela::app::harness
