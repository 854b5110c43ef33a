#pragma once
// What the app's protecting benchmarks share: a client of the fake service at a fixed time for
// user "u1", and the protector of a blank tab over the given file channel, with no passphrase
// prompt, a work unlock that always passes and a fixed protection key.

#include <QByteArray>
#include <QSslCertificate>
#include <QString>
#include <QWidget>
#include <cstdint>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/files/local_path_registry.h"
#include "qela/app/files/protect_files.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/ui/cancelling_file_picker.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"

namespace qela::app::bench {

class BenchClock final : public WallClock {
 public:
  std::int64_t nowUnixMs() const override { return 1'750'000'000'000; }
};

class NoKeys final : public ProtectionKeys {
 public:
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }
};

inline ApiClientConfig configFor(const testing::FakeService& service) {
  ApiClientConfig config;
  config.baseUrl = QString::fromStdString(service.baseUrl());
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  return config;
}

inline QWidget* blankFirstRoute(ui::Navigator& navigator) {
  auto* tab = new QWidget;
  navigator.setFirstRoute(tab);
  return tab;
}

inline QCoro::Task<bool> unlocked(QWidget*, ApiClient&) { co_return true; }

struct ProtectBench {
  explicit ProtectBench(HostChannel& fileChannel)
      : api(configFor(service), prefs, store, apiChannel, clock),
        paths(api),
        tab(blankFirstRoute(navigator)),
        protector(ProtectServices{api, fileChannel, paths, keys, picker, unlocked}, tab),
        key(32) {
    (void)prefs.set("user_id", "u1");
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
  }

  testing::FakeService service;
  testing::FakeHost apiHost;
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  BenchClock clock;
  HostChannel apiChannel{apiHost};
  ApiClient api;
  LocalPathRegistry paths;
  ui::Navigator navigator;
  QWidget* tab;
  NoKeys keys;
  CancellingFilePicker picker;
  FileProtector protector;
  SecretBytes key;
};

}  // namespace qela::app::bench
