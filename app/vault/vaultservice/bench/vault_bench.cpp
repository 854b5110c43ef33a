// Sealing, listing and opening 10,000 vault items through the client, beside their floor in the
// same run: the same AES-256-GCM operations straight on OpenSSL EVP and the same JSON parses
// and writes straight on nlohmann-json. The list is fetched from the fake service over loopback
// TLS, by the client and, for the floor, by a bare network manager, and shown as the vault page
// shows it (sorted, its first rows made), locked and then unlocked, with the rows' subtitles
// opened from every item's contents; the longest gap between the ticks of a 16 ms timer
// meanwhile is the event loop's longest stall. Not a test: `scripts/bench` runs it and prints
// its lines.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScrollArea>
#include <QScrollBar>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/services/api_client.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/vaultpage/vault_item_row.h"
#include "qela/app/vaultpage/vault_list.h"
#include "qela/app/vaultpage/vault_subtitles.h"
#include "qela/app/vaultservice/vault_api.h"
#include "qela/app/vaultservice/vault_key_cache.h"
#include "qela/base64.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/fake_service.h"
#include "qela/testing/run_task.h"

namespace qela::app {
namespace {

constexpr int kItems = 10000;
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class FixedClock final : public WallClock {
 public:
  std::int64_t nowUnixMs() const override { return 1'750'000'000'000; }
};

// The key cache's tick clock, standing still: the released keys never expire in a round.
class StillTicks final : public platform::Clock {
 public:
  std::uint64_t nowUnixMs() const override { return 1'750'000'000'000; }
  std::uint64_t ticksMs() const override { return 1'000'000; }
};

// One AES-256-GCM seal (nonce ‖ ciphertext ‖ tag) or open on EVP, as the floor makes them.
std::vector<std::uint8_t> evpSeal(EVP_CIPHER_CTX* ctx, const std::uint8_t* key,
                                  std::string_view aad, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(12 + plain.size() + 16);
  RAND_bytes(out.data(), 12);
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data());
  EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const std::uint8_t*>(aad.data()),
                    static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, out.data() + 12, &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 12 + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
  return out;
}

std::vector<std::uint8_t> evpOpen(EVP_CIPHER_CTX* ctx, const std::uint8_t* key,
                                  std::string_view aad, std::span<const std::uint8_t> box) {
  std::vector<std::uint8_t> plain(box.size() - 28);
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, box.data());
  EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const std::uint8_t*>(aad.data()),
                    static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx, plain.data(), &n, box.data() + 12, static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                      const_cast<std::uint8_t*>(box.data() + box.size() - 16));
  if (EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) != 1) throw std::runtime_error("tag");
  return plain;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Figures {
  std::vector<double> seal, sealFloor, list, listFloor, open, openFloor, stall, fetch, fetchFloor,
      listOpen, rows, unlockedList, subtitles, unlockedStall;
};

// Runs the event loop until the task ends.
template <typename T>
QCoro::Task<> finishInto(QCoro::Task<T> task, std::optional<T>& out, QEventLoop& loop) {
  out.emplace(co_await std::move(task));
  loop.quit();
}

template <typename T>
T drive(QCoro::Task<T> task) {
  QEventLoop loop;
  std::optional<T> out;
  QCoro::Task<> finishing = finishInto(std::move(task), out, loop);
  if (!out) loop.exec();
  if (!out) throw std::runtime_error("task failed");
  return std::move(*out);
}

// The event loop left to itself for a while, so a stall at the end of a round is seen.
QCoro::Task<bool> idle(int ms) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(ms);
  co_await qCoro(&timer, &QTimer::timeout);
  co_return true;
}

// A GET on a network manager of Qt's own, reading the whole body at its end.
QByteArray plainGet(QNetworkAccessManager& network, const QNetworkRequest& request) {
  QNetworkReply* reply = network.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  QByteArray body = reply->readAll();
  if (reply->error() != QNetworkReply::NoError) throw std::runtime_error("plain GET failed");
  reply->deleteLater();
  return body;
}

// One listing as the vault page loads it: the GET through the client, the names opened, while
// unlocked the subtitles opened from the contents, the list sorted and its first rows made in
// a shown scroll area, while a 16 ms timer (a frame) measures the longest stall of the event
// loop, also while the rows below are made.
struct ListRound {
  std::vector<VaultItem> rows;
  std::size_t subtitleCount = 0;
  double fetch = 0, open = 0, subtitles = 0, shown = 0, total = 0, stall = 0;
};

ListRound listAsPage(ApiClient& api, QScrollArea& listScroll, const SecretBytes& protectionKey,
                     const QString& user, const VaultItemKeyCache* cache) {
  ListRound round;
  QElapsedTimer sinceTick;
  double longest = 0;
  QTimer ticker;
  ticker.setInterval(16);
  QObject::connect(&ticker, &QTimer::timeout, &ticker,
                   [&] { longest = std::max(longest, static_cast<double>(sinceTick.restart())); });
  sinceTick.start();
  ticker.start();
  const auto start = Clock::now();
  Json fetched = drive(fetchVaultItems(api));
  round.fetch = msSince(start);
  const auto opening = Clock::now();
  round.rows = drive(openVaultItemListOnWorker(std::move(fetched), protectionKey.clone(), user));
  round.open = msSince(opening);
  std::map<QString, QString> subtitles;
  if (cache != nullptr) {
    const auto subtitling = Clock::now();
    subtitles = drive(openVaultSubtitlesOnWorker(vaultSubtitleSources(round.rows, *cache), user));
    round.subtitles = msSince(subtitling);
    round.subtitleCount = subtitles.size();
  }
  const auto building = Clock::now();
  const std::vector<const VaultItem*> shown = filterVaultItems(round.rows, std::nullopt, QString());
  // In place first, as the page does: a list moved in finished would be styled twice.
  auto* holder = new QWidget;
  auto* column = new QVBoxLayout(holder);
  listScroll.setWidget(holder);
  column->addWidget(new VaultItemList(
      shown.size(),
      [&](std::size_t i) -> VaultItemRowOptions {
        return {.meta = shown[i]->meta,
                .subtitle = vaultItemSubtitle(*shown[i], subtitles),
                .first = i == 0,
                .last = i + 1 == shown.size(),
                .chevron = true,
                .onTap = [] {}};
      },
      listScroll.verticalScrollBar(), holder));
  column->addStretch(1);
  QCoreApplication::processEvents();
  round.shown = msSince(building);
  round.total = msSince(start);
  drive(idle(200));
  ticker.stop();
  round.stall = longest;
  delete listScroll.takeWidget();
  return round;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int runBench() {
  qela::testing::FakeService service;
  qela::testing::FakeHost host;
  host.script(kScrLifecycleChannel, "logout", channels::MethodResult::success());
  HostChannel channel(host);
  platform::MemoryPreferences prefs;
  platform::MemoryProtectedStore store;
  FixedClock clock;
  const StillTicks ticks;
  ApiClientConfig config;
  config.baseUrl = QString::fromStdString(service.baseUrl());
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  ApiClient api(config, prefs, store, channel, clock);
  if (!store.write("token", "bench-token").ok() || !prefs.set("user_id", std::string("u1")).ok() ||
      !prefs.set("email_verified", true).ok()) {
    return 1;
  }
  qela::testing::run(api.restoreSession());
  const QString user = api.currentUserId();
  const SecretBytes protectionKey = secureRandomBytes(32);

  // The same names and contents every round: a login with a title, a site and three fields.
  std::vector<QString> ids;
  std::vector<VaultItemMeta> metas;
  std::vector<VaultFields> fields;
  for (int i = 0; i < kItems; ++i) {
    ids.push_back(newVaultItemId());
    metas.push_back({VaultItemType::login, QStringLiteral("사이트 로그인 %1").arg(i),
                     QStringLiteral("https://www.site-%1.example/login").arg(i)});
    fields.push_back({{QStringLiteral("username"), QStringLiteral("user%1@example.com").arg(i)},
                      {QStringLiteral("password"), QStringLiteral("Pw-%1-x!Q9zR#t").arg(i)},
                      {QStringLiteral("memo"), QStringLiteral("메모 %1").arg(i)}});
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  QNetworkAccessManager bare;
  QNetworkRequest floorRequest(QUrl(config.baseUrl + QStringLiteral("/v1/password-vault/items")));
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(config.caCertificates);
  floorRequest.setSslConfiguration(ssl);
  floorRequest.setRawHeader("Authorization", "Bearer bench-token");
  // Under the app's style sheet, which every widget of the app is styled through.
  QScrollArea listScroll;
  listScroll.setStyleSheet(ui::appStyleSheet());
  listScroll.setWidgetResizable(true);
  listScroll.resize(400, 900);
  listScroll.show();
  {
    // The app has drawn its fonts and glyphs (the type emoji among them) before the vault tab
    // first shows; so has the bench before its first round.
    const std::vector<VaultItemMeta> kinds{{VaultItemType::login, QStringLiteral("가"), {}},
                                           {VaultItemType::card, QStringLiteral("나"), {}},
                                           {VaultItemType::note, QStringLiteral("다"), {}}};
    listScroll.setWidget(new VaultItemList(
        kinds.size(),
        [&](std::size_t i) -> VaultItemRowOptions {
          return {
              .meta = kinds[i], .subtitle = QStringLiteral("라"), .chevron = true, .onTap = [] {}};
        },
        nullptr));
    drive(idle(100));
    delete listScroll.takeWidget();
  }
  Figures f;
  std::size_t bodyBytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Seal: the client's three parts of every item, and the list the service would return.
    auto start = Clock::now();
    std::vector<SealedVaultItem> sealed;
    sealed.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      sealed.push_back(
          sealVaultItem(std::nullopt, ids[i], protectionKey.span(), metas[i], fields[i], user));
    }
    f.seal.push_back(msSince(start));

    // Its floor: the same JSON writes on nlohmann, the same three seals on EVP and base64.
    start = Clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < kItems; ++i) {
      const nlohmann::ordered_json meta{{"t", "login"},
                                        {"title", metas[i].title.toStdString()},
                                        {"site", metas[i].site.toStdString()}};
      nlohmann::ordered_json contents = nlohmann::ordered_json::object();
      for (const auto& [k, v] : fields[i].entries()) contents[k.toStdString()] = v.toStdString();
      const std::string m = meta.dump();
      const std::string c = contents.dump();
      std::uint8_t itemKey[32];
      RAND_bytes(itemKey, 32);
      const std::string id = ids[i].toStdString();
      const std::string base = "QELA-PASSWORD-VAULT|u1|" + id + "|";
      sink += encodeBase64(evpSeal(ctx, protectionKey.data(), base + "meta", bytesOf(m))).size();
      sink += encodeBase64(evpSeal(ctx, itemKey, base + "secret", bytesOf(c))).size();
      sink += encodeBase64(evpSeal(ctx, protectionKey.data(), base + "dek",
                                   std::span<const std::uint8_t>(itemKey, 32)))
                  .size();
    }
    f.sealFloor.push_back(msSince(start));

    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < kItems; ++i) {
      list.push_back({{"id", ids[i].toStdString()},
                      {"meta", sealed[i].meta},
                      {"secret", sealed[i].secret},
                      {"version", 1}});
    }
    const std::string body = nlohmann::json{{"items", list}}.dump();
    bodyBytes = body.size();
    // Sent under a type the kit's server does not compress: its brotli encoder would spend
    // seconds on 5 MiB of base64 on the server's side, which is no part of the client's work.
    qela::testing::ScriptedReply reply = qela::testing::ScriptedReply::json(200, body);
    reply.contentType = "application/octet-stream";
    service.script("GET", "/v1/password-vault/items", reply);

    // List, as the vault page loads it, with the names only (the vault locked) and then with the
    // subtitles from the opened contents as well (the vault unlocked).
    const ListRound locked = listAsPage(api, listScroll, protectionKey, user, nullptr);
    if (locked.rows.size() != static_cast<std::size_t>(kItems) || !locked.rows.back().meta) {
      return 2;
    }
    f.fetch.push_back(locked.fetch);
    f.listOpen.push_back(locked.open);
    f.rows.push_back(locked.shown);
    f.list.push_back(locked.total);
    f.stall.push_back(locked.stall);
    std::map<QString, SecretBytes> itemKeys;
    for (int i = 0; i < kItems; ++i) itemKeys.emplace(ids[i], sealed[i].itemKey.clone());
    VaultItemKeyCache cache(ticks);
    cache.setVaultItemKeys(std::move(itemKeys));
    const ListRound unlocked = listAsPage(api, listScroll, protectionKey, user, &cache);
    if (unlocked.subtitleCount != static_cast<std::size_t>(kItems)) return 5;
    f.unlockedList.push_back(unlocked.total);
    f.subtitles.push_back(unlocked.subtitles);
    f.unlockedStall.push_back(unlocked.stall);
    const std::vector<VaultItem>& rows = locked.rows;

    // Its floor: the same GET on a bare network manager, the reply parsed, every name part
    // decoded, opened and parsed.
    start = Clock::now();
    const QByteArray floorBody = plainGet(bare, floorRequest);
    const nlohmann::json parsed = nlohmann::json::parse(floorBody.begin(), floorBody.end());
    f.fetchFloor.push_back(msSince(start));
    for (const auto& item : parsed["items"]) {
      const std::string& text = item["meta"].get_ref<const std::string&>();
      const auto box = decodeBase64(std::string_view(text).substr(3), 1 << 20).value();
      const auto plain =
          evpOpen(ctx, protectionKey.data(),
                  "QELA-PASSWORD-VAULT|u1|" + item["id"].get<std::string>() + "|meta", box);
      sink += nlohmann::json::parse(plain.begin(), plain.end()).size();
    }
    f.listFloor.push_back(msSince(start));

    // Open: every item key, then every item's contents.
    start = Clock::now();
    std::size_t opened = 0;
    for (int i = 0; i < kItems; ++i) {
      const SecretBytes key = openItemKey(sealed[i].dek, protectionKey.span(), user, ids[i]);
      opened += openItemSecret(rows[i].secret.toStdString(), key.span(), user, ids[i]).size();
    }
    f.open.push_back(msSince(start));
    if (opened != static_cast<std::size_t>(3 * kItems)) return 3;

    start = Clock::now();
    for (int i = 0; i < kItems; ++i) {
      const std::string base = "QELA-PASSWORD-VAULT|u1|" + ids[i].toStdString() + "|";
      const auto dekBox = decodeBase64(std::string_view(sealed[i].dek).substr(3), 1 << 20).value();
      const auto key = evpOpen(ctx, protectionKey.data(), base + "dek", dekBox);
      const auto box = decodeBase64(std::string_view(sealed[i].secret).substr(3), 1 << 20).value();
      const auto plain = evpOpen(ctx, key.data(), base + "secret", box);
      sink += nlohmann::ordered_json::parse(plain.begin(), plain.end()).size();
    }
    f.openFloor.push_back(msSince(start));
    if (sink == 0) return 4;
  }
  EVP_CIPHER_CTX_free(ctx);

  std::printf("vault items: %d (list reply %.1f MiB), median of %d rounds (ms)\n", kItems,
              static_cast<double>(bodyBytes) / (1 << 20), kRounds);
  std::printf("%-6s %10s %10s %8s\n", "case", "client", "floor", "x floor");
  const auto line = [](const char* name, const std::vector<double>& a,
                       const std::vector<double>& b) {
    std::printf("%-6s %10.1f %10.1f %8.2f\n", name, median(a), median(b), median(a) / median(b));
  };
  line("seal", f.seal, f.sealFloor);
  line("list", f.list, f.listFloor);
  line("open", f.open, f.openFloor);
  std::printf(
      "list: GET and its JSON %.1f ms (floor %.1f), opening the names %.1f ms (floor %.1f), "
      "sorting and the first rows %.1f ms\n",
      median(f.fetch), median(f.fetchFloor), median(f.listOpen),
      median(f.listFloor) - median(f.fetchFloor), median(f.rows));
  std::printf(
      "list: longest event-loop stall while listing (16 ms timer) %.0f ms (median), %.0f ms "
      "(worst)\n",
      median(f.stall), *std::max_element(f.stall.begin(), f.stall.end()));
  std::printf("list: longest stall of each round (ms):");
  for (const double stall : f.stall) std::printf(" %.0f", stall);
  std::printf("\n");
  std::printf(
      "list unlocked: %.1f ms with the subtitles (opening them %.1f ms); longest event-loop "
      "stall %.0f ms (median), %.0f ms (worst)\n",
      median(f.unlockedList), median(f.subtitles), median(f.unlockedStall),
      *std::max_element(f.unlockedStall.begin(), f.unlockedStall.end()));
  api.deleteLater();
  return 0;
}

}  // namespace
}  // namespace qela::app

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return qela::app::runBench();
}
