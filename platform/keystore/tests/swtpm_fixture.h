#pragma once
// A private swtpm for one test: fresh state in its own temporary folder, listening on a free
// loopback port pair, stopped and removed when the object goes away.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace qela::platform::testing {

class Swtpm {
 public:
  // Null when swtpm could not be started; the caller fails the test.
  static std::unique_ptr<Swtpm> start();
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI configuration that reaches this TPM.
  std::string tcti() const;

 private:
  Swtpm() = default;
  bool launch();
  void stop() noexcept;

  std::filesystem::path m_stateDir;
  int m_port = 0;
  pid_t m_pid = -1;
};

// A temporary folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace qela::platform::testing
