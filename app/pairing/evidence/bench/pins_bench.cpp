// Spending and checking approval nonces with the used-nonce list full (500), in the app's file
// preferences, beside the floor measured in the same run: a plain nlohmann-json parse and dump
// of the same list of 500 nonces. The calls run on the UI thread, so each call's time is the
// stall it adds there; the largest lateness of a 16 ms timer ticking while they run is printed
// too (bound 100 ms). Not a test: times depend on the machine and its load.

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qela/app/evidence/phone_key_pins.h"
#include "qela/preferences/preferences.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 200;

std::string nonce(int i) {
  std::string n = "Nonce_" + std::to_string(i);
  n.resize(44, 'x');
  return n;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> mark;
  std::vector<double> check;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("qela-pins-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  auto opened = qela::platform::FilePreferences::open(dir / "preferences.json");
  if (!opened) {
    std::fprintf(stderr, "cannot open the preferences\n");
    return 1;
  }
  qela::platform::Preferences& prefs = **opened;
  qela::app::PhoneKeyPins pins(prefs, QStringLiteral("https://service.test"), "user-7");
  for (int i = 0; i < static_cast<int>(qela::app::PhoneKeyPins::kMaxUsedNonces); ++i) {
    pins.markNonceUsed(nonce(i));
  }

  // The UI thread's timer, late by as much as the calls between its ticks hold it.
  double stall = 0;
  auto expected = Clock::now() + std::chrono::milliseconds(16);
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    stall = std::max(stall, msSince(expected));
    expected = Clock::now() + std::chrono::milliseconds(16);
  });
  tick.start(16);

  Figures f;
  int next = 500;
  QTimer work;
  QObject::connect(&work, &QTimer::timeout, [&] {
    const std::string fresh = nonce(next++);
    auto start = Clock::now();
    const bool used = pins.isNonceUsed(fresh);
    f.check.push_back(msSince(start));
    start = Clock::now();
    if (!used) pins.markNonceUsed(fresh);
    f.mark.push_back(msSince(start));
    if (static_cast<int>(f.mark.size()) == kCalls) app.quit();
  });
  work.start(5);
  app.exec();

  // The floor: the same 500 nonces parsed from and dumped to JSON text.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) list.push_back(nonce(i));
  const std::string text = list.dump();
  std::vector<double> parse;
  std::vector<double> dump;
  for (int i = 0; i < kCalls; ++i) {
    auto start = Clock::now();
    const nlohmann::json read = nlohmann::json::parse(text);
    parse.push_back(msSince(start));
    start = Clock::now();
    const std::string written = read.dump();
    dump.push_back(msSince(start));
    if (written.size() != text.size()) return 1;
  }
  fs::remove_all(dir);

  std::printf("500 used nonces in file preferences, %d calls each (ms):\n", kCalls);
  std::printf("  check  median %.3f  max %.3f\n", median(f.check), largest(f.check));
  std::printf("  mark   median %.3f  max %.3f  (rewrites the preferences file)\n", median(f.mark),
              largest(f.mark));
  std::printf("  floor: nlohmann parse %.3f, dump %.3f (median, the same 500-nonce list)\n",
              median(parse), median(dump));
  std::printf("  UI stall: largest lateness of a 16 ms timer %.1f ms (bound 100)\n", stall);
  return 0;
}
