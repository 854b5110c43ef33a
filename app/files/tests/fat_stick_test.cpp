// Protected files on a FAT stick, the usual USB stick: a vfat image made by mkfs.vfat
// (dosfstools) and loop-mounted as a desktop mounts one, its permission bits fixed by the mount
// and without hard links. Protecting, opening and three saves back land on it, every revision
// opens, and nothing is left beside the file. Mounting needs root and a kernel with vfat; without
// them the test is skipped, saying why.

#include <sys/stat.h>
#include <unistd.h>

#include <QWidget>
#include <cstdlib>
#include <optional>
#include <string>

#include "opened_files_fixture.h"
#include "protect_fixture.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/files/protect_files.h"

namespace qela::app {
namespace {

using namespace files_testing;
using qela::testing::run;

// A mounted vfat image in a folder of its own, unmounted and removed on every way out.
class FatStick {
 public:
  // The stick, or none with the reason in `why`.
  static std::unique_ptr<FatStick> mount(std::string& why) {
    if (::geteuid() != 0) {
      why = "mounting a vfat image needs root";
      return nullptr;
    }
    if (std::system("command -v mkfs.vfat >/dev/null 2>&1") != 0) {
      why = "mkfs.vfat (dosfstools) is not installed";
      return nullptr;
    }
    auto stick = std::unique_ptr<FatStick>(new FatStick);
    const std::string image = (stick->m_home.path() / "stick.img").string();
    const std::string root = stick->root().string();
    fs::create_directory(root);
    if (std::system(
            ("truncate -s 64M '" + image + "' && mkfs.vfat -n QELA '" + image + "' >/dev/null 2>&1")
                .c_str()) != 0) {
      why = "mkfs.vfat could not make the image";
      return nullptr;
    }
    // As a desktop mounts a stick for its user: every file's bits fixed by the mount.
    const std::string options = "loop,uid=" + std::to_string(::geteuid()) +
                                ",gid=" + std::to_string(::getegid()) +
                                ",fmask=0022,dmask=0022,shortname=mixed,utf8";
    if (std::system(
            ("mount -t vfat -o " + options + " '" + image + "' '" + root + "' >/dev/null 2>&1")
                .c_str()) != 0) {
      why = "this kernel cannot mount a vfat image here";
      return nullptr;
    }
    stick->m_mounted = true;
    return stick;
  }

  ~FatStick() {
    if (!m_mounted) return;
    const std::string root = this->root().string();
    if (std::system(("umount '" + root + "' >/dev/null 2>&1").c_str()) != 0) {
      // Something still holds it: detach it now, the kernel frees it once let go.
      (void)std::system(("umount -l '" + root + "' >/dev/null 2>&1").c_str());
    }
  }

  fs::path root() const { return m_home.path() / "mnt"; }

 private:
  FatStick() = default;
  TempDir m_home;
  bool m_mounted = false;
};

class FatStickTest : public OpenedFilesFixture {
 protected:
  void SetUp() override {
    OpenedFilesFixture::SetUp();
    std::string why;
    m_stick = FatStick::mount(why);
    if (!m_stick) GTEST_SKIP() << why;
  }
  void TearDown() override {
    m_manager.reset();
    m_stick.reset();
    OpenedFilesFixture::TearDown();
  }
  // Names in the stick's folder that are neither the source nor its container.
  std::vector<std::string> leftOnTheStick() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m_stick->root())) {
      const std::string name = e.path().filename().string();
      if (name != "report.txt" && name != "report.txt.qela") out.push_back(name);
    }
    return out;
  }

  std::unique_ptr<FatStick> m_stick;
};

TEST_F(FatStickTest, ProtectOpenAndThreeSavesBackLandAndEachRevisionOpens) {
  const fs::path source = m_stick->root() / "report.txt";
  writeBytes(source.string(), bytesOf("first draft"));

  // Protected beside the source, on the stick.
  testkit::FixedKeys keys;
  testkit::ScriptedPicker picker;
  QWidget tab;
  FileProtector protector(
      ProtectServices{*m_client, m_realHost.channel(), *m_paths, keys, picker,
                      [](QWidget*, ApiClient&) -> QCoro::Task<bool> { co_return true; },
                      RevealRoutes{}, kMaxProtectBytes},
      &tab);
  const SecretBytes protectionKey = *run(keys.obtainKey(&tab));
  const ProtectResult made = run(protector.protectOneFile(QString::fromStdString(source.string()),
                                                          protectionKey, false, std::nullopt));
  ASSERT_TRUE(made.protectedPath.has_value()) << made.message.value_or(QString()).toStdString();
  protectedPath = made.protectedPath->toStdString();
  EXPECT_EQ(protectedPath, source.string() + ".qela");
  const auto stored = m_model->file("file-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(leftOnTheStick().empty());

  // Opened as an approval releases it: the service's sealed key, the copy in the cache.
  SecretBytes fileKey = openSealedToBase64(stored->sealedKey, protectionKey.span(), kUser);
  const std::string folder = run(manager().makeCopyFolder());
  copyPath = folder + "/report.txt";
  writeBytes(copyPath, bytesOf("first draft"));
  ::chmod(copyPath.c_str(), 0600);
  OpenedFileStart start;
  start.fileKey = fileKey.clone();
  start.fileId = "file-1";
  start.displayName = "report.txt";
  start.protectedPath = protectedPath;
  start.copyPath = copyPath;
  start.sessionId = m_model->seedConsumedOpening("file-1");
  ASSERT_NE(run(manager().startOpenedFile(std::move(start))), nullptr);

  const std::string_view key(reinterpret_cast<const char*>(fileKey.data()), fileKey.size());
  for (int n = 2; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const std::string text = "revision " + std::to_string(n);
    writeBytes(copyPath, bytesOf(text));
    for (int i = 0; i < 3; ++i) {
      advance(2000);
      qela::testing::run(manager().autoSaveOnce("file-1"));
    }
    ASSERT_EQ(manager().openedFile("file-1")->status, OpenedFileStatus::editing)
        << manager().openedFile("file-1")->message.value_or(QString()).toStdString();
    EXPECT_EQ(headerRevision(readContainerHeaderFile(protectedPath)), n);
    const SecretBytes plain = decryptContainerV2(readBytes(protectedPath), key);
    EXPECT_EQ(std::string(plain.span().begin(), plain.span().end()), text);
    EXPECT_TRUE(leftOnTheStick().empty());
  }
  EXPECT_EQ(m_model->commitsAccepted("file-1"), 3u);
  EXPECT_EQ(m_model->file("file-1")->current().revision, 4);
  EXPECT_TRUE(run(manager().closeOpenedFileOnce({QStringLiteral("file-1"), {}})));
}

}  // namespace
}  // namespace qela::app
