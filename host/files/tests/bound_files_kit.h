/*
 * Tests derive from one fixture that pairs and binds a host, creates a work folder and builds the
 * file operations on top of both. Calls go in through handleFileCall, so a test sees the results a
 * channel caller would see. The helpers take an optional operations object, which lets several
 * objects share one host within a test. A struct of static accessors gives direct access to the
 * edit map, the pending request, the record store and the opened copies, for checks the channel
 * cannot make.
 */
#pragma once
// The file operations on a bound host: the real core, key store, state store and engine of
// BoundHost, the recording file system (behind its fsync faults) and launcher, and the host's
// clock for every deadline.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "file_operations_kit.h"
#include "qela/bound_host/bound_host.h"
#include "qela/host/files/file_channel.h"
#include "qela/host/files/scr_file_operations.h"

namespace qela::host {

// Reaches the operations' edit map and helpers from tests only.
struct ScrFileOperationsInspector {
  // Returns the live map without taking the mutex, so a test can change a session in place while
  // no other thread uses the operations.
  static std::map<std::string, EditSession>& edits(ScrFileOperations& o) { return o.m_edits; }
  static const std::optional<PendingOpenRequest>& pending(ScrFileOperations& o) {
    return o.m_pendingRequest;
  }
  // Holds the mutex around the private call, so sessions enter the edit map under the lock.
  static void readEditMetadata(ScrFileOperations& o, const BindingSnapshot& snapshot) {
    std::lock_guard lock(o.m_mutex);
    o.readEditMetadata(snapshot);
  }
  static bool writeEditMetadata(ScrFileOperations& o, const EditSession& session) {
    std::lock_guard lock(o.m_mutex);
    return o.writeEditMetadata(session);
  }
  static OpenedCopies& openedCopies(ScrFileOperations& o) { return o.m_openedCopies; }
  static EditMetadataStore& metadata(ScrFileOperations& o) { return o.m_editMetadata; }
};

namespace testkit {

class BoundFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion here ends SetUp and the test body does not run, so a null m_ops
    // is not reached.
    if (!BoundHost::available()) GTEST_SKIP() << "needs QELA_ALLOW_SOFTWARE_KEYS";
    ASSERT_TRUE(m_host.pairAndBind());
    std::filesystem::create_directories(work());
    m_ops = operations(BoundHost::actionPolicy());
  }

  // Each call builds a new object over the same folders, so a second one finds the files the first
  // left on disk.
  std::unique_ptr<ScrFileOperations> operations(std::string policy) {
    ScrFileFolders folders{m_host.dataHome(), m_host.root() / "cache", m_host.protectKeyFile()};
    return std::make_unique<ScrFileOperations>(
        &m_host.engine(),
        ScrFileEnvironment{m_host.clock, m_faults, m_launcher, folders, std::move(policy)});
  }

  channels::MethodResult call(std::string_view method, channels::ChannelMap args,
                              ScrFileOperations* ops = nullptr) {
    return handleFileCall(ops != nullptr ? *ops : *m_ops, method, channels::ChannelValue(args));
  }
  channels::MethodResult protect(const std::string& source, const std::string& output,
                                 ScrFileOperations* ops = nullptr) {
    return call("protect", {{"sourcePath", source}, {"outputPath", output}}, ops);
  }

  std::filesystem::path work() const { return m_host.root() / "work"; }
  std::string writeSource(const std::string& name, std::size_t size, char fill = 'p') {
    const std::filesystem::path p = work() / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    const std::string chunk(1 << 20, fill);
    // Writes in pieces of at most 1 MiB: 2.5 MiB goes out as 1048576, 1048576 and 524288 bytes,
    // and size 0 leaves an empty file.
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = left < chunk.size() ? left : chunk.size();
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return p.string();
  }
  // A missing file reads as an empty string, so check existence separately where that matters.
  static std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Names in the work folder that contain `part`.
  std::vector<std::string> filesWith(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(work())) {
      const std::string n = e.path().filename().string();
      if (n.find(part) != std::string::npos) out.push_back(n);
    }
    return out;
  }

  BoundHost m_host;
  platform::RecordingFileSystem m_fs;
  // Must stay below m_fs, which it wraps: members are built in the order they are declared.
  FaultyFileSystem m_faults{m_fs};
  RecordingLauncher m_launcher;
  // Declared last so that it is destroyed first, while the engine it points to still exists.
  std::unique_ptr<ScrFileOperations> m_ops;
};

}  // namespace testkit
}  // namespace qela::host
