/*
 * Runs a real HostWindow against a channel registry and a temporary home, and checks its geometry,
 * its channels and the order of its creation and teardown. The order is read from the step trace,
 * which the window's code fills through QELA_TRACE_STEP and the tests clear before the part they
 * measure. The environment must point to the temporary home before createWindow, which resolves
 * the user's folders from it.
 */
#include "host_window.h"

#include <gtest/gtest.h>

#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_trace.h"
#include "qela/host/channels/host_channels.h"

namespace qela::host::trace {
// Supplies the function that host_trace.h only declares. The list is shared by all tests in the
// process, so SetUp empties it.
std::vector<std::string>& steps() {
  static std::vector<std::string> recorded;
  return recorded;
}
}  // namespace qela::host::trace

namespace qela::host {
namespace {

using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;

// Listed in the order createContent registers them; one test compares this array with
// registrationOrder().
const char* const kChannels[] = {"qela/scr_capabilities", "qela/scr_lifecycle", "qela/scr_file",
                                 "qela/scr_pair"};

// The window makes its state and keys under the user's folders: here, a fresh home per test.
class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace::steps().clear();
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qela-window-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_home = pattern;
    // Each variable's name doubles as its folder's name under the home. The last argument of
    // setenv makes it replace a value that is already set.
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const auto folder = m_home / variable;
      std::filesystem::create_directories(folder);
      setenv(variable, folder.c_str(), 1);
    }
    setenv("XDG_RUNTIME_DIR", m_home.c_str(), 1);
  }
  // Each window is local to its test body, so it is gone before its folders are removed.
  void TearDown() override { std::filesystem::remove_all(m_home); }

  std::filesystem::path m_home;
  // As a fixture member it outlives the window in the test body, as HostWindow requires.
  channels::ChannelRegistry m_channels;
};

TEST_F(HostWindowTest, OpensTitledQelaAt10x10In1280x720AndShowsOnlyOnceTheLoopRuns) {
  HostWindow window(RuntimeProject{{"a", "b c"}}, m_channels);
  ASSERT_TRUE(window.createWindow());
  EXPECT_EQ(window.windowTitle(), QStringLiteral("QELA"));
  EXPECT_EQ(window.pos(), QPoint(10, 10));
  EXPECT_EQ(window.size(), QSize(1280, 720));
  EXPECT_FALSE(window.isVisible());
  // qWaitFor processes events, which lets the zero-delay timer set in createContent fire and show
  // the window.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }));
  EXPECT_EQ(window.pos(), QPoint(10, 10));
  EXPECT_EQ(window.size(), QSize(1280, 720));
  ASSERT_NE(window.centralWidget(), nullptr);
  EXPECT_EQ(window.project().arguments, (std::vector<std::string>{"a", "b c"}));
}

TEST_F(HostWindowTest, RegistersTheFourChannelsInOrderBeforeCreationReturns) {
  HostWindow window(RuntimeProject{}, m_channels);
  for (const char* channel : kChannels) {
    EXPECT_EQ(m_channels.invoke(channel, "cancel", ChannelValue()).kind(),
              MethodResult::Kind::notImplemented);
  }
  ASSERT_TRUE(window.createWindow());
  EXPECT_EQ(m_channels.registrationOrder(),
            (std::vector<std::string>(std::begin(kChannels), std::end(kChannels))));
  // "window.shown" is absent because no event has been processed yet.
  EXPECT_EQ(trace::steps(),
            (std::vector<std::string>{"captureExclusion", "engine.create", "fileOperations.create",
                                      "view.create", "channels.registered"}));
}

TEST_F(HostWindowTest, ChannelsReachTheWindowsObjects) {
  HostWindow window(RuntimeProject{}, m_channels);
  ASSERT_TRUE(window.createWindow());

  const MethodResult caps = m_channels.invoke("qela/scr_capabilities", "capabilities", {});
  ASSERT_TRUE(caps.isSuccess());
  EXPECT_EQ(*caps.value().find("tpmProviderHardware"), ChannelValue(false));
  // Only the key's presence is checked; its value is whatever the core reports.
  ASSERT_NE(caps.value().find("corePresent"), nullptr);

  trace::steps().clear();
  EXPECT_TRUE(m_channels.invoke("qela/scr_lifecycle", "logout", {}).isSuccess());
  EXPECT_TRUE(m_channels.invoke("qela/scr_pair", "cancel", {}).isSuccess());
  // Both calls end in cancelOperations, so its two steps appear twice, file operations first each
  // time.
  EXPECT_EQ(trace::steps(), (std::vector<std::string>{"fileOperations.cancel", "engine.cancel",
                                                      "fileOperations.cancel", "engine.cancel"}));

  // The fresh home holds no binding, and the reply then leaves out the account, user and device
  // texts.
  EXPECT_EQ(m_channels.invoke("qela/scr_pair", "bindingStatus", {}).value(),
            ChannelValue(ChannelMap{{"bound", false}}));
  const MethodResult inspect =
      m_channels.invoke("qela/scr_file", "inspectFile", ChannelMap{{"protectedPath", "/p"}});
  EXPECT_EQ(inspect.errorCode(), "SCR_FILE_INSPECT");
  EXPECT_EQ(inspect.errorMessage(), kFileMessage);
}

TEST_F(HostWindowTest, TearsDownHoldersBeforeWhatTheyHoldAndLeavesNoChannel) {
  {
    HostWindow window(RuntimeProject{}, m_channels);
    ASSERT_TRUE(window.createWindow());
    // Drops the creation steps, so that closing this scope leaves only those of the destructor.
    trace::steps().clear();
  }
  // Both cancels come before anything is freed, and the file channel goes before the operations
  // its handler dereferences. The key store and its provider are released between engine and state
  // store without a step of their own.
  EXPECT_EQ(trace::steps(),
            (std::vector<std::string>{
                "fileOperations.cancel", "engine.cancel", "channel.file.removed",
                "fileOperations.freed", "channel.pair.removed", "engine.freed", "stateStore.freed",
                "channel.lifecycle.removed", "channel.capabilities.removed", "view.freed"}));
  for (const char* channel : kChannels) {
    // The same answer as before creation: each binding's destructor took its handler out of the
    // registry.
    EXPECT_EQ(m_channels.invoke(channel, "cancel", ChannelValue()).kind(),
              MethodResult::Kind::notImplemented)
        << channel;
  }
}

TEST_F(HostWindowTest, TearsDownAWindowThatWasNeverCreated) {
  { HostWindow window(RuntimeProject{}, m_channels); }
  // destroyContent records a step only for an object that exists, and without createWindow none
  // was made.
  EXPECT_TRUE(trace::steps().empty());
  EXPECT_TRUE(m_channels.registrationOrder().empty());
}

}  // namespace
}  // namespace qela::host
