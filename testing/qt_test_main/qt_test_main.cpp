#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>
#include <QThreadPool>

int main(int argc, char** argv) {
  // Test mode keeps every QStandardPaths location away from the real user's folders.
  QStandardPaths::setTestModeEnabled(true);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Joins the idle workers before the process ends: a worker still winding down at exit holds
  // per-thread library state (OpenSSL's error queue) that the leak checker would report.
  QThreadPool::globalInstance()->waitForDone();
  return result;
}
