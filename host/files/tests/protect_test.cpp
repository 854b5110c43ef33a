// Protecting and inspecting a file through "qela/scr_file" on a bound host, the size and name
// limits that keep a sealed file openable and savable, and the action policy's rules.

#include <sys/stat.h>

#include "bound_files_kit.h"
#include "qela/hex.h"
#include "qela/host/channels/scr_error.h"

namespace qela::host {
namespace {

using channels::ChannelValue;
using testkit::BoundFilesTest;
using testkit::str;

class ProtectTest : public BoundFilesTest {};

TEST_F(ProtectTest, ProtectsAndInspectsThroughTheChannelAndNeverReplacesAnOutput) {
  const std::string source = writeSource("report.pdf", 5000);
  const std::string output = (work() / "report.pdf.qela").string();
  const auto made = protect(source, output);
  ASSERT_TRUE(made.isSuccess()) << made.errorCode();
  const ChannelValue& result = made.value();
  const ChannelValue* target = result.find("target");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->find("revision")->asInteger(), 1);
  const std::string fileId = str(*target, "file_id");
  EXPECT_TRUE(isLowerHex(fileId, 32));
  EXPECT_EQ(str(result, "protectedPath"), output);
  EXPECT_EQ(str(result, "candidatePath"), output + ".candidate." + fileId);
  EXPECT_TRUE(std::filesystem::exists(str(result, "candidatePath")));
  EXPECT_EQ(str(*result.find("header"), "name"), "report.pdf");
  EXPECT_EQ(m_host.signatures, 1);

  const auto inspected = call("inspectFile", {{"protectedPath", output}});
  ASSERT_TRUE(inspected.isSuccess()) << inspected.errorCode();
  EXPECT_EQ(*inspected.value().find("target"), *target);
  EXPECT_EQ(*inspected.value().find("manifest"), *result.find("manifest"));
  EXPECT_EQ(str(inspected.value(), "protectedPath"), output);

  // The final path is reported, not the path as given.
  const auto viaDots =
      call("inspectFile", {{"protectedPath", (work() / "." / "report.pdf.qela").string()}});
  ASSERT_TRUE(viaDots.isSuccess());
  EXPECT_EQ(str(viaDots.value(), "protectedPath"), output);

  // The same source again: a new file id, and the existing output is left as it was.
  const std::string before = readAll(output);
  const auto again = protect(source, output);
  EXPECT_EQ(again.errorCode(), "SCR_FILE_PROTECT");
  EXPECT_EQ(readAll(output), before);
  EXPECT_EQ(filesWith(".candidate.").size(), 2u);
  EXPECT_EQ(filesWith(".apply.").size(), 1u);
  const auto other = protect(source, (work() / "other.qela").string());
  ASSERT_TRUE(other.isSuccess());
  EXPECT_NE(str(*other.value().find("target"), "file_id"), fileId);
}

// The source named as the output, either path through a folder link: refused before the PC
// signs or anything is written, as the output's final path is the source's. An output through
// the link is written where its final path says.
TEST_F(ProtectTest, AnOutputThatIsTheSourceIsRefusedBeforeSigningAlsoThroughALink) {
  const std::string source = writeSource("self.txt", 100);
  std::filesystem::create_directory_symlink(work(), m_host.root() / "via");
  const std::string linked = (m_host.root() / "via" / "self.txt").string();
  const struct {
    std::string source;
    std::string output;
  } rows[] = {{source, source}, {source, linked}, {linked, source}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source + " -> " + row.output);
    EXPECT_EQ(protect(row.source, row.output).errorCode(), "SCR_FILE_PROTECT");
    EXPECT_EQ(m_host.signatures, 0);
    EXPECT_TRUE(filesWith(".candidate.").empty());
    EXPECT_EQ(readAll(source), std::string(100, 'p'));
  }
  // An output in the linked folder is written under its final path, and reported so.
  const auto made = protect(source, (m_host.root() / "via" / "self.txt.qela").string());
  ASSERT_TRUE(made.isSuccess()) << made.errorCode();
  EXPECT_EQ(str(made.value(), "protectedPath"), (work() / "self.txt.qela").string());
  EXPECT_EQ(str(made.value(), "candidatePath").rfind((work() / "self.txt.qela").string(), 0), 0u);
}

TEST_F(ProtectTest, ASignatureAfterTheWindowLeavesNoHandleAndNoCandidate) {
  const std::string source = writeSource("late.txt", 100);
  const std::size_t room = m_host.coreHandleRoom();
  ASSERT_GT(room, 0u);
  m_host.duringSignature = [this] {
    m_host.clock.advance(30001);
    return true;
  };
  EXPECT_EQ(protect(source, (work() / "late.qela").string()).errorCode(), "SCR_FILE_PROTECT");
  EXPECT_EQ(m_host.signatures, 1);
  EXPECT_TRUE(filesWith(".candidate.").empty());
  EXPECT_FALSE(std::filesystem::exists(work() / "late.qela"));
  EXPECT_EQ(m_host.coreHandleRoom(), room);
}

TEST_F(ProtectTest, SealsOnlyWhatTheAppCanOpenAndRefusesBeforeSigning) {
  // One byte over the largest plaintext: refused before reading, nothing signed.
  const std::string big = writeSource("big.bin", kProtectSourceMax + 1);
  EXPECT_EQ(protect(big, (work() / "over.qela").string()).errorCode(), "SCR_FILE_PROTECT");
  EXPECT_EQ(m_host.signatures, 0);

  // What a container adds to 10,000,000 bytes is what it adds to any size of eight digits.
  const std::string probe = writeSource("big.bin", 10000000);
  ASSERT_TRUE(protect(probe, (work() / "probe.qela").string()).isSuccess());
  const std::uint64_t overhead = std::filesystem::file_size(work() / "probe.qela") - 10000000;
  const std::uint64_t fits = kDeviceKeyContainerMax - overhead;

  writeSource("big.bin", fits + 1);
  EXPECT_EQ(protect(big, (work() / "one-over.qela").string()).errorCode(), "SCR_FILE_PROTECT");
  EXPECT_EQ(m_host.signatures, 1);
  EXPECT_TRUE(filesWith("one-over").empty());

  writeSource("big.bin", fits);
  ASSERT_TRUE(protect(big, (work() / "exact.qela").string()).isSuccess());
  EXPECT_EQ(std::filesystem::file_size(work() / "exact.qela"), kDeviceKeyContainerMax);
  EXPECT_EQ(m_host.signatures, 2);
}

TEST_F(ProtectTest, RefusesOutputsWhoseSaveFilesCouldNotBeNamed) {
  const std::string source = writeSource("note.txt", 10);
  // 213 + ".candidate." + 32 characters is one byte over a file name's 255.
  EXPECT_EQ(protect(source, (work() / std::string(213, 'n')).string()).errorCode(),
            "SCR_FILE_PROTECT");
  EXPECT_EQ(m_host.signatures, 0);
  ASSERT_TRUE(protect(source, (work() / std::string(212, 'n')).string()).isSuccess());
  EXPECT_EQ(m_host.signatures, 1);

  // A path whose save files would pass 4,095 bytes.
  std::filesystem::path deep = work();
  while (deep.string().size() < 3900) deep /= std::string(200, 'd');
  std::filesystem::create_directories(deep);
  const std::size_t nameBytes = 4095 - kSaveSuffixBytes + 1 - deep.string().size() - 1;
  const std::string tooLong = (deep / std::string(nameBytes, 'x')).string();
  ASSERT_EQ(tooLong.size() + kSaveSuffixBytes, 4096u);
  EXPECT_EQ(protect(source, tooLong).errorCode(), "SCR_FILE_PROTECT");
  // A relative output and one in a folder that does not exist.
  EXPECT_EQ(protect(source, "relative.qela").errorCode(), "SCR_FILE_PROTECT");
  EXPECT_EQ(protect(source, (work() / "missing" / "x.qela").string()).errorCode(),
            "SCR_FILE_PROTECT");
  EXPECT_EQ(m_host.signatures, 1);
}

TEST_F(ProtectTest, TheActionPolicyIsCheckedOnEveryCall) {
  const std::string hash = std::string(64, 'b');
  const auto policy = [&](const std::string& modes, const std::string& rest) {
    return R"({"app_modes":)" + modes + R"(,"integrity_rules_hash":")" + hash + "\"" + rest + "}";
  };
  const std::string good = R"(,"max_unlock_seconds":60,"file_access":true,"version":1)";
  const struct {
    const char* what;
    std::string text;
    bool accepted;
  } cases[] = {
      {"profile before device owner",
       policy(R"(["ENTERPRISE_PROFILE_LOCK","ENTERPRISE_DEVICE_OWNER_LOCK"])", good), false},
      {"device owner before profile",
       policy(R"(["ENTERPRISE_DEVICE_OWNER_LOCK","ENTERPRISE_PROFILE_LOCK"])", good), true},
      {"a repeated mode", policy(R"(["CONSUMER_SOFT_LOCK","CONSUMER_SOFT_LOCK"])", good), false},
      {"an unknown mode", policy(R"(["OTHER_LOCK"])", good), false},
      {"no mode", policy("[]", good), true},
      {"0 seconds", policy("[]", R"(,"max_unlock_seconds":0,"file_access":true,"version":1)"),
       false},
      {"3600 seconds", policy("[]", R"(,"max_unlock_seconds":3600,"file_access":true,"version":1)"),
       true},
      {"3601 seconds", policy("[]", R"(,"max_unlock_seconds":3601,"file_access":true,"version":1)"),
       false},
      {"no file access",
       policy("[]", R"(,"max_unlock_seconds":60,"file_access":false,"version":1)"), false},
      {"version 2", policy("[]", R"(,"max_unlock_seconds":60,"file_access":true,"version":2)"),
       false},
      {"an extra key", policy("[]", good + R"(,"extra":1)"), false},
      {"an upper-case rules hash",
       R"({"app_modes":[],"integrity_rules_hash":")" + std::string(64, 'B') + "\"" + good + "}",
       false},
      {"not JSON", "{", false},
  };
  const std::string source = writeSource("policy.txt", 10);
  int n = 0;
  for (const auto& c : cases) {
    auto ops = operations(c.text);
    const auto r =
        protect(source, (work() / ("p" + std::to_string(++n) + ".qela")).string(), ops.get());
    EXPECT_EQ(r.isSuccess(), c.accepted) << c.what << " " << r.errorCode();
  }

  // Without a policy nothing is protected, and inspection still works.
  auto without = operations(std::string());
  EXPECT_EQ(protect(source, (work() / "none.qela").string(), without.get()).errorCode(),
            "SCR_FILE_PROTECT");
  EXPECT_TRUE(call("inspectFile", {{"protectedPath", (work() / "p2.qela").string()}}, without.get())
                  .isSuccess());
}

TEST_F(ProtectTest, InspectionRefusesWhatIsNoContainerOrNoRegularFile) {
  const std::string plain = writeSource("plain.txt", 100);
  EXPECT_EQ(call("inspectFile", {{"protectedPath", plain}}).errorCode(), "SCR_FILE_INSPECT");
  EXPECT_EQ(call("inspectFile", {{"protectedPath", work().string()}}).errorCode(),
            "SCR_FILE_INSPECT");
  const std::string source = writeSource("linked.txt", 10);
  const std::string output = (work() / "linked.qela").string();
  ASSERT_TRUE(protect(source, output).isSuccess());
  std::filesystem::create_symlink(output, work() / "link.qela");
  EXPECT_EQ(call("inspectFile", {{"protectedPath", (work() / "link.qela").string()}}).errorCode(),
            "SCR_FILE_INSPECT");
  // Unbound, nothing is inspected.
  m_host.engine().cancel();
  EXPECT_EQ(call("inspectFile", {{"protectedPath", output}}).errorCode(), "SCR_FILE_INSPECT");
}

}  // namespace
}  // namespace qela::host
