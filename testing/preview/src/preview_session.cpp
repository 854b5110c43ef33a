/*
 * Points an API client at the fake service with in-memory storage, restores whatever session was
 * seeded there, and gathers that same client and its preferences into the app context a screen
 * receives.
 */
#include "qela/testing/preview_session.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QTest>
#include <memory>

namespace qela::testing {
namespace {

app::ApiClientConfig configFor(const FakeService& service) {
  app::ApiClientConfig config;
  config.baseUrl = QString::fromStdString(service.baseUrl());
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  return config;
}

// The flag is shared, so a restore that outlives the wait never writes into a freed frame.
QCoro::Task<> restoreInto(app::ApiClient& api, std::shared_ptr<bool> done) {
  co_await api.restoreSession();
  *done = true;
}

}  // namespace

// config is declared before api, so it is already filled when api is built from it.
PreviewClient::PreviewClient(const FakeService& service)
    : config(configFor(service)), api(config, prefs, store, channel, clock) {
  host.script(app::kScrLifecycleChannel, "logout", channels::MethodResult::success());
}

bool PreviewClient::restoreSession() {
  auto done = std::make_shared<bool>(false);
  // The returned task may be dropped, because a QCoro coroutine starts at once and runs on without
  // it. If it throws, the flag stays false and the wait times out.
  restoreInto(api, done);
  return QTest::qWaitFor([&] { return *done; }, 5000);
}

PreviewShell::PreviewShell(PreviewClient& client, app::OpenedFiles* openedFiles)
    : modeStore(client.prefs),
      context{client.prefs,
              client.api,
              client.channel,
              modeStore,
              openedFiles != nullptr ? *openedFiles : noOpenedFiles,
              keys,
              launcher,
              lifecycle,
              app::defaultWebLinks()} {}

}  // namespace qela::testing
