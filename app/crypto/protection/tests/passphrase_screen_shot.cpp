// Renders the protection-passphrase screen over a page in a window of the program's size and
// writes it as a PNG, so its Korean texts can be looked at on a real X server (xvfb-run).
//   qela_passphrase_screen_shot OUT.png create|enter [HOLD_MS]
// HOLD_MS keeps the window up after the PNG is written, for a capture from outside.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>
#include <cstdio>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/protection/protection_passphrase_screen.h"
#include "qela/app/ui/navigator.h"
#include "qela/testing/fake_host.h"

int main(int argc, char** argv) {
  using namespace qela;
  QApplication app(argc, argv);
  const QByteArray mode = argc > 2 ? QByteArray(argv[2]) : QByteArray();
  if (argc < 3 || (mode != "create" && mode != "enter")) {
    std::fprintf(stderr, "usage: %s OUTPUT.png create|enter [HOLD_MS]\n", argv[0]);
    return 2;
  }
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  testing::FakeHost host;
  app::HostChannel channel(host);
  struct Clock final : app::WallClock {
    std::int64_t nowUnixMs() const override { return 0; }
  } clock;
  app::ApiClientConfig config;
  config.baseUrl = QStringLiteral("https://api.qela.example");
  app::ApiClient api(config, prefs, store, channel, clock);
  app::Argon2idKdf kdf;

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  window.setStyleSheet(QStringLiteral("QMainWindow { background: #F7F6F2; }"));
  auto* navigator = new app::ui::Navigator;
  auto* page = new QLabel(QStringLiteral("파일 보호"));
  page->setAlignment(Qt::AlignCenter);
  navigator->setFirstRoute(page);
  window.setCentralWidget(navigator);
  window.resize(1280, 720);
  window.move(10, 10);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;

  app::VaultSettings settings;
  if (mode == "enter") {
    settings.salt = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA==");
    settings.check = QStringLiteral("v3:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  }
  auto slot = std::make_shared<std::optional<SecretBytes>>();
  auto* screen = new app::ProtectionPassphraseScreen(api, kdf, settings, slot);
  [[maybe_unused]] auto shown = navigator->showDialog(screen, false);
  // Two characters typed, so the mask shows.
  screen->passphraseField()->setText(QStringLiteral("봄날"));
  QTest::qWait(300);
  if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) return 1;
  if (argc > 3) QTest::qWait(QByteArray(argv[3]).toInt());
  return 0;
}
