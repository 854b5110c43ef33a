// The three server-mode calls on the file channel: what they send, how each reply is read, and
// the real host's answers behind the channel layer.
#include "qela/app/files/legacy_host_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <filesystem>
#include <fstream>

#include "legacy_host_calls_kit.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/services/api_error.h"
#include "qela/testing/fake_host.h"
#include "qela/testing/run_task.h"
#include "qela/unique_fd.h"

namespace qela::app {
namespace {

namespace fs = std::filesystem;
using channels::ChannelList;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::run;

// Sixty-four characters, as long as a SHA-256 digest in hex. The replies are scripted, so it need
// not match a file.
const QString kHash = QString(64, QLatin1Char('a'));

MethodResult ok(ChannelValue value) { return MethodResult::success(std::move(value)); }

class LegacyHostCallsTest : public ::testing::Test {
 protected:
  qela::testing::FakeHost m_host;
  // Built on m_host, which is declared first so that it exists before the channel and outlasts it.
  HostChannel m_channel{m_host};
};

struct BoolReplyCase {
  const char* what;
  MethodResult reply;
  bool expected;
};

// Only a boolean true under "deleted" counts. The text "true", the number 1 and a bare list
// holding true are not converted, and a malformed reply gives false rather than an exception, so
// it does not pass for a removal.
TEST_F(LegacyHostCallsTest, RemovalCountsOnlyADeletedThatIsTrue) {
  const BoolReplyCase cases[] = {
      {"deleted true", ok(ChannelMap{{"deleted", true}}), true},
      {"deleted false", ok(ChannelMap{{"deleted", false}}), false},
      {"no member", ok(ChannelMap{}), false},
      {"text", ok(ChannelMap{{"deleted", "true"}}), false},
      {"number", ok(ChannelMap{{"deleted", 1}}), false},
      {"no value", ok(ChannelValue()), false},
      {"a list", ok(ChannelList{ChannelValue(true)}), false},
  };
  for (const auto& c : cases) {
    m_host.script(kScrFileChannel, "removeProtectedOriginal", c.reply);
    EXPECT_EQ(run(removeProtectedOriginal(m_channel, QStringLiteral("/home/u/보고서.pdf"), kHash)),
              c.expected)
        << c.what;
  }
  const auto calls = m_host.callsOf(kScrFileChannel, "removeProtectedOriginal");
  // Stops the test before calls[0] is read from an empty list. The rows send the same arguments,
  // so checking the first call covers them.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].arguments, ChannelValue(ChannelMap{{"sourcePath", "/home/u/보고서.pdf"},
                                                        {"expectedSHA256", kHash.toStdString()}}));
}

// A reply that arrives but is malformed reads as false, whereas an error or an unimplemented
// method throws. The host's own code is kept, SCR_INPUT here, and notImplemented, which is given
// none, becomes SCR_UNAVAILABLE.
TEST_F(LegacyHostCallsTest, ChannelFailuresAreApiErrors) {
  struct Case {
    MethodResult answer;
    const char* code;
  } cases[] = {
      {MethodResult::error("SCR_INPUT",
                           "파일 작업을 완료하지 못했어요. 승인과 복구 목록을 확인해 "
                           "주세요."),
       "SCR_INPUT"},
      {MethodResult::notImplemented(), "SCR_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    m_host.script(kScrFileChannel, "removeProtectedOriginal", c.answer);
    m_host.script(kScrFileChannel, "closeLegacyEdit", c.answer);
    try {
      run(removeProtectedOriginal(m_channel, QStringLiteral("/x"), kHash));
      // Reached only if nothing was thrown; without it a call that returned normally would pass
      // unnoticed.
      ADD_FAILURE() << "removal succeeded";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code().toStdString(), c.code);
      EXPECT_FALSE(e.message().isEmpty());
    }
    EXPECT_THROW(run(closeLegacyEdit(m_channel, QStringLiteral("/x"), kHash)), ApiError);
  }
}

// Unlike in the other two calls, channel errors end here like a false or malformed answer: all six
// replies give a FileSystemError with the same message.
TEST_F(LegacyHostCallsTest, OpenedRootIsReadyOnlyWhenTheHostSaysSo) {
  const MethodResult refusals[] = {
      ok(ChannelMap{{"ready", false}}),
      ok(ChannelMap{}),
      ok(ChannelMap{{"ready", "true"}}),
      ok(ChannelValue()),
      MethodResult::error("SCR_INPUT",
                          "파일 작업을 완료하지 못했어요. 승인과 복구 목록을 확인해 "
                          "주세요."),
      MethodResult::notImplemented(),
  };
  for (const auto& reply : refusals) {
    m_host.script(kScrFileChannel, "protectLegacyOpenedDirectory", reply);
    try {
      run(protectLegacyOpenedDirectory(m_channel));
      ADD_FAILURE() << "a refusal counted as ready";
    } catch (const FileSystemError& e) {
      EXPECT_EQ(e.message(), "임시 폴더의 접근 권한을 보호하지 못했습니다.");
    }
  }
  m_host.script(kScrFileChannel, "protectLegacyOpenedDirectory", ok(ChannelMap{{"ready", true}}));
  EXPECT_NO_THROW(run(protectLegacyOpenedDirectory(m_channel)));
  // No arguments at all, as the host takes them.
  EXPECT_TRUE(m_host.calls().back().arguments.isNull());
}

// closed needs a boolean true. Once closed, cleanupPending is false only when the host sends a
// boolean false, so "no" or a missing member gives true; in the rows that are not closed it is
// false. A reason that is not text, such as 3, reads as empty.
TEST_F(LegacyHostCallsTest, CloseIsClosedOnlyWhenTheHostSaysSo) {
  struct Case {
    const char* what;
    MethodResult reply;
    bool closed;
    bool cleanupPending;
    const char* reason;
  } cases[] = {
      {"closed", ok(ChannelMap{{"closed", true}, {"cleanupPending", false}}), true, false, ""},
      {"leftovers", ok(ChannelMap{{"closed", true}, {"cleanupPending", true}}), true, true, ""},
      // The copy is gone; what is not known to be gone is looked at again.
      {"no cleanup member", ok(ChannelMap{{"closed", true}}), true, true, ""},
      {"cleanup as text", ok(ChannelMap{{"closed", true}, {"cleanupPending", "no"}}), true, true,
       ""},
      {"refused", ok(ChannelMap{{"closed", false}, {"reason", "CHANGED_OR_IN_USE"}}), false, false,
       "CHANGED_OR_IN_USE"},
      {"closed as text", ok(ChannelMap{{"closed", "true"}, {"cleanupPending", false}}), false,
       false, ""},
      {"reason not text", ok(ChannelMap{{"closed", false}, {"reason", 3}}), false, false, ""},
      {"no value", ok(ChannelValue()), false, false, ""},
  };
  for (const auto& c : cases) {
    m_host.script(kScrFileChannel, "closeLegacyEdit", c.reply);
    const LegacyCloseResult r =
        run(closeLegacyEdit(m_channel, QStringLiteral("/c/opened_a/doc.txt"), kHash));
    EXPECT_EQ(r.closed, c.closed) << c.what;
    EXPECT_EQ(r.cleanupPending, c.cleanupPending) << c.what;
    EXPECT_EQ(r.reason.toStdString(), c.reason) << c.what;
  }
  EXPECT_EQ(m_host.calls().back().arguments,
            ChannelValue(ChannelMap{{"tempPath", "/c/opened_a/doc.txt"},
                                    {"expectedSHA256", kHash.toStdString()}}));
}

// Behind the channel layer, the host's own answers.
class LegacyHostCallsRealHostTest : public ::testing::Test {
 protected:
  fs::path write(const fs::path& path, const std::string& content) {
    // The stream is closed within this statement; a descriptor still open for writing would make
    // the host refuse the file.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0600);
    return path;
  }
  // A digest of the given text, in place of kHash, because the real host compares it with what is
  // in the file.
  static QString hashOf(const std::string& content) {
    return QString::fromStdString(sha256Hex(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  }
  static QString q(const fs::path& p) { return QFile::decodeName(p.c_str()); }

  testkit::RealFileHost m_host;
};

TEST_F(LegacyHostCallsRealHostTest, RemovesOnlyTheUnchangedFileNoWriterHolds) {
  const fs::path source = write(m_host.root() / "보고서.docx", "original");
  EXPECT_FALSE(run(removeProtectedOriginal(m_host.channel(), q(source), hashOf("changed"))));
  {
    // The digest now matches, and the open writer alone makes the host refuse. The descriptor
    // closes with this block, which is why the same call succeeds afterwards.
    UniqueFd writer(::open(source.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    EXPECT_FALSE(run(removeProtectedOriginal(m_host.channel(), q(source), hashOf("original"))));
  }
  EXPECT_TRUE(fs::exists(source));
  EXPECT_TRUE(run(removeProtectedOriginal(m_host.channel(), q(source), hashOf("original"))));
  EXPECT_FALSE(fs::exists(source));
}

TEST_F(LegacyHostCallsRealHostTest, ProtectsAnExistingRootAndClosesAnUnchangedCopy) {
  // Before the opened root exists the call throws; the folders are made below.
  EXPECT_THROW(run(protectLegacyOpenedDirectory(m_host.channel())), FileSystemError);

  const fs::path folder = m_host.openRoot() / "opened_k3-x";
  // create_directories applies the umask, so the modes are set outright afterwards: the root
  // starts at 0755 and the call must narrow it to 0700.
  fs::create_directories(folder);
  ::chmod(m_host.openRoot().parent_path().c_str(), 0700);
  ::chmod(m_host.openRoot().c_str(), 0755);
  ::chmod(folder.c_str(), 0700);
  run(protectLegacyOpenedDirectory(m_host.channel()));
  struct stat st {};
  ASSERT_EQ(::stat(m_host.openRoot().c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits too, so nothing beyond owner access may be
  // left.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const fs::path copy = write(folder / "doc.txt", "plain");
  // A second file beside the copy: the folder is gone at the end only if closing removes this as
  // well.
  write(folder / "session.json", "{}");
  // "plaim" has the same five-byte length as the copy's text, so only the digest tells them apart;
  // the refusal leaves the copy in place.
  LegacyCloseResult refused = run(closeLegacyEdit(m_host.channel(), q(copy), hashOf("plaim")));
  EXPECT_FALSE(refused.closed);
  EXPECT_EQ(refused.reason, QStringLiteral("CHANGED_OR_IN_USE"));
  EXPECT_TRUE(fs::exists(copy));

  LegacyCloseResult closed = run(closeLegacyEdit(m_host.channel(), q(copy), hashOf("plain")));
  EXPECT_TRUE(closed.closed);
  EXPECT_FALSE(closed.cleanupPending);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace qela::app
