// The own files' tab opening a row through the real opener: the row waits while the phone's
// approval runs, the copy is registered and the row reads as open, and the history lists the
// consumed opening; a revision saved back shows its size in the row without a refresh.

#include <gtest/gtest.h>

#include <QPushButton>

#include "open_fixture.h"
#include "qela/app/file_list/file_list_view.h"
#include "qela/app/panels/protected_file_panels.h"
#include "qela/app/tabs/history_tab.h"
#include "qela/app/tabs/protected_files_tab.h"

namespace qela::app::open_testing {
namespace {

// Drives a protected-files tab against the fixture's client, model and opener, so that a click on
// a row runs the whole opening. SetUp seeds one file and builds the services; the click reaches
// the openProtectedFile action, which passes the request to the opener's coroutine, and
// approveOnPhone lets that coroutine finish. Both tests keep one order: show the tab, wait for its
// single row, click, wait for the page, approve, and wait until busyFileId is empty. Only after
// that do they look in m_opened for the registered copy.
class TabsOpenTest : public OpenFixture {
 protected:
  void SetUp() override {
    OpenFixture::SetUp();
    // The seeded file takes its `dek` from the consume answer built for the same hash, so the
    // model's file and that answer carry the same value.
    const Json consume = ownConsume(kFileHash);
    m_model->seedFile(kUser, "계약서.txt", kFileHash, 4, "file-1",
                      consume.at("dek").get<std::string>());
    m_services = std::make_unique<FilesTabServices>(FilesTabServices{
        .api = *m_client,
        .paths = *m_paths,
        .commits = *m_commits,
        .openedFiles = *m_opened,
        .protect = ProtectServices{.api = *m_client,
                                   .host = m_realHost.channel(),
                                   .paths = *m_paths,
                                   .keys = m_keys,
                                   .files = m_picker,
                                   .showWorkUnlock = [](QWidget*, ApiClient&) -> QCoro::Task<bool> {
                                     // The co_return is what makes this lambda a coroutine; it
                                     // captures nothing, so no closure state has to outlive it.
                                     co_return false;
                                   }},
        .actions = {}});
    // The action captures the fixture by pointer, so it must not run after the fixture is gone.
    m_services->actions.openProtectedFile = [this](QWidget* screen, OpenRequest request) {
      return open(screen, std::move(request));
    };
  }

  // The request is taken by value so that it lives in the coroutine's frame across the co_await. A
  // request without a path leaves givenPath at its default.
  QCoro::Task<> open(QWidget* screen, OpenRequest request) {
    OpenOptions options;
    if (request.path) options.givenPath = request.path->toStdString();
    co_await m_opener->openProtectedFile(screen, std::move(request.record), std::move(options));
  }

  std::unique_ptr<FilesTabServices> m_services;
};

TEST_F(TabsOpenTest, ARowOpensAfterThePhoneApprovesAndThenReadsAsOpen) {
  auto* tab = new ProtectedFilesTab(*m_services);
  m_navigator.setFirstRoute(tab);
  m_navigator.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab->rows().size() == 1; }, 10000));
  ASSERT_EQ(tab->rows().front()->mainButtonText(), QStringLiteral("열기"));

  QTest::mouseClick(tab->rows().front()->mainButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page() != nullptr; }, 10000));
  settle();
  // Checked before approveOnPhone, while the opening is still suspended; afterwards the busy state
  // would already be clearing.
  EXPECT_EQ(tab->busyFileId(), QStringLiteral("file-1"));
  EXPECT_EQ(tab->rows().front()->mainButtonText(), QStringLiteral("확인 중…"));
  approveOnPhone();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->busyFileId().has_value(); }, 10000));

  ASSERT_NE(m_opened->openedFile("file-1"), nullptr);
  EXPECT_EQ(m_launcher.opened.size(), 1u);
  // rows() is asked again on every poll, and its size is tested first because front() on an empty
  // list is undefined.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return tab->rows().size() == 1 &&
               tab->rows().front()->mainButtonText() == QStringLiteral("열린 파일 보기");
      },
      10000));
  ASSERT_NE(tab->panels()->openFilesPanel(), nullptr);

  const FileRows history = qela::testing::run(fetchHistory(*m_client));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("action_type"), "FILE_DECRYPT");
  EXPECT_EQ(history[0].at("status"), "CONSUMED");
  EXPECT_EQ(history[0].at("file_name"), "계약서.txt");
}

TEST_F(TabsOpenTest, ARowShowsTheSizeOfTheRevisionASaveBackCommitted) {
  auto* tab = new ProtectedFilesTab(*m_services);
  m_navigator.setFirstRoute(tab);
  m_navigator.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab->rows().size() == 1; }, 10000));
  EXPECT_EQ(tab->rows().front()->subtitle(), QStringLiteral("4 B · 승인 후 열기"));
  QTest::mouseClick(tab->rows().front()->mainButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page() != nullptr; }, 10000));
  settle();
  approveOnPhone();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->busyFileId().has_value(); }, 10000));
  const auto opened = m_opened->openedFile("file-1");
  ASSERT_NE(opened, nullptr);

  // The user edits the copy; the watch saves it back as revision 2 and commits it.
  writeBytes(opened->copyPath, bytesOf(std::string(2048, 'x')));
  // Each round moves the tick source on by 2000 and runs one save pass to its end, so 6000 ticks
  // go by without real waiting. The three passes together must make exactly one commit.
  for (int i = 0; i < 3; ++i) {
    m_ticks.advance(2000);
    qela::testing::run(m_opened->autoSaveOnce("file-1"));
  }
  ASSERT_EQ(m_model->commitsAccepted("file-1"), 1u);
  // 2048 bytes are 2 × 1024, which is why the row below must read "2.0 KB" in place of the seeded
  // "4 B".
  ASSERT_EQ(m_model->file("file-1")->current().size, 2048);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return tab->rows().size() == 1 &&
               tab->rows().front()->subtitle() == QStringLiteral("2.0 KB · 승인 후 열기");
      },
      10000));
}

}  // namespace
}  // namespace qela::app::open_testing
