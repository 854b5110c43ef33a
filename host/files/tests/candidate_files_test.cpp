// The candidate, apply copy and backup of a protect or a save: an existing output is never
// replaced, a replace keeps the previous file, and a crash at any step leaves a protected file,
// also on a file system without hard links (a FAT stick).

#include "qela/host/files/candidate_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "file_operations_kit.h"

namespace qela::host {
namespace {

const std::string kId(32, 'a');

class CandidateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(folder()); }
  std::filesystem::path folder() const { return m_home.root / "files"; }
  std::string target() const { return (folder() / "report.qela").string(); }
  static void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string candidate(const std::string& text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return writeCandidateFile(m_home.fileSystem, target(), kId, bytes).value_or(std::string());
  }

  testkit::FilesHome m_home;
};

TEST_F(CandidateFilesTest, ACandidateIsNamedFromTheTargetAndNeverOverwritten) {
  const std::string path = candidate("new");
  EXPECT_EQ(path, target() + ".candidate." + kId);
  EXPECT_EQ(get(path), "new");
  EXPECT_TRUE(candidate("again").empty());
  EXPECT_EQ(get(path), "new");
  const std::span<const std::uint8_t> none;
  EXPECT_FALSE(writeCandidateFile(m_home.fileSystem, target(), "A" + kId.substr(1),
                                  std::span(reinterpret_cast<const std::uint8_t*>("x"), 1)));
  EXPECT_FALSE(writeCandidateFile(m_home.fileSystem, target(), std::string(32, 'b'), none));
}

TEST_F(CandidateFilesTest, WithoutReplaceAnExistingTargetStaysAndTheApplyCopyIsLeft) {
  const std::string path = candidate("new");
  EXPECT_TRUE(applyCandidate(m_home.fileSystem, target(), path, kId, false).has_value());
  EXPECT_EQ(get(target()), "new");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(target() + ".apply." + kId));

  const std::string id2(32, 'b');
  const std::string path2 =
      writeCandidateFile(m_home.fileSystem, target(), id2,
                         std::span(reinterpret_cast<const std::uint8_t*>("2"), 1))
          .value_or(std::string());
  EXPECT_FALSE(applyCandidate(m_home.fileSystem, target(), path2, id2, false).has_value());
  EXPECT_EQ(get(target()), "new");
  EXPECT_TRUE(std::filesystem::exists(target() + ".apply." + id2));
}

TEST_F(CandidateFilesTest, AReplaceKeepsThePreviousFileAndRefusesATakenBackupName) {
  put(target(), "old");
  const std::string path = candidate("new");
  put(target() + ".backup." + kId, "someone's");
  EXPECT_FALSE(applyCandidate(m_home.fileSystem, target(), path, kId, true).has_value());
  EXPECT_EQ(get(target()), "old");
  EXPECT_EQ(get(target() + ".backup." + kId), "someone's");

  std::filesystem::remove(target() + ".backup." + kId);
  std::filesystem::remove(target() + ".apply." + kId);
  auto applied = applyCandidate(m_home.fileSystem, target(), path, kId, true);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->backupPath, target() + ".backup." + kId);
  EXPECT_EQ(get(target()), "new");
  EXPECT_EQ(get(applied->backupPath), "old");
  EXPECT_EQ(get(path), "new");
}

TEST_F(CandidateFilesTest, ACrashDuringTheReplaceLeavesTheOldFileInPlace) {
  put(target(), "old");
  const std::string path = candidate("new");
  m_home.fileSystem.stopAt = "backup-linked";
  EXPECT_FALSE(applyCandidate(m_home.fileSystem, target(), path, kId, true).has_value());
  EXPECT_EQ(get(target()), "old");
  EXPECT_EQ(get(target() + ".backup." + kId), "old");
  // The apply copy was synced before anything was linked or renamed.
  const auto& calls = m_home.fileSystem.calls;
  const auto linkOfApply = std::find(calls.begin(), calls.end(), "link report.qela.apply." + kId);
  ASSERT_NE(linkOfApply, calls.end());
  EXPECT_NE(std::find(calls.begin(), linkOfApply, "fsync"), linkOfApply);
}

TEST_F(CandidateFilesTest, WithoutHardLinksAProtectAndASaveApplyAndKeepThePreviousFile) {
  m_home.fileSystem.withoutHardLinks();
  // A protect: the candidate and its apply copy get their names by a rename that never
  // replaces; an existing output still stays.
  const std::string first = candidate("first");
  ASSERT_EQ(first, target() + ".candidate." + kId);
  ASSERT_TRUE(applyCandidate(m_home.fileSystem, target(), first, kId, false).has_value());
  EXPECT_EQ(get(target()), "first");
  EXPECT_TRUE(candidate("again").empty());

  // A save: the previous file is kept as a copy before the apply copy is renamed over it.
  const std::string id2(32, 'b');
  const std::string second =
      writeCandidateFile(m_home.fileSystem, target(), id2,
                         std::span(reinterpret_cast<const std::uint8_t*>("second"), 6))
          .value_or(std::string());
  ASSERT_FALSE(second.empty());
  auto applied = applyCandidate(m_home.fileSystem, target(), second, id2, true);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(get(target()), "second");
  EXPECT_EQ(get(applied->backupPath), "first");
  // Nothing but the named files: no temporary of the way without links is left.
  for (const auto& e : std::filesystem::directory_iterator(folder())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace qela::host
