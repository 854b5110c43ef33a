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
  // Lets the workers' last tasks end before the process does, so nothing they hold is taken
  // for a leak.
  QThreadPool::globalInstance()->waitForDone();
  return result;
}
