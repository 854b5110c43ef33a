/*
 * Starts a swtpm child process for a test and cleans up after it. start() makes a state folder,
 * draws random port pairs and hands each pair that looks free to launch(), which spawns the
 * process and polls until both ports accept a connection. m_pid carries the life of the child: it
 * is positive only while there is a process to signal and reap, so stop() can be called in any
 * state. TempDir applies the same make-then-remove pattern to a plain folder.
 */
#include "swtpm_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace qela::platform::testing {
namespace {

bool portIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind itself is the test, and closing the socket gives the port back at once. The answer
  // therefore holds only for this moment.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in this buffer, so afterwards the string holds the
  // real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "qela-keystore-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::unique_ptr<Swtpm> Swtpm::start() {
  std::unique_ptr<Swtpm> tpm(new Swtpm());
  std::string pattern = (std::filesystem::temp_directory_path() / "qela-swtpm-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
  tpm->m_stateDir = pattern;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 60000);
  // Another process may take the port between the check and swtpm's bind; try a few.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int port = ports(rng);
    // launch() uses the drawn port for commands and the next one for control, so both must be
    // free. The highest draw, 60000, gives 60001, which still fits in 16 bits.
    if (!portIsFree(port) || !portIsFree(port + 1)) continue;
    tpm->m_port = port;
    if (tpm->launch()) return tpm;
  }
  return nullptr;
}

bool Swtpm::launch() {
  const std::string server = "type=tcp,port=" + std::to_string(m_port) + ",bindaddr=127.0.0.1";
  const std::string ctrl = "type=tcp,port=" + std::to_string(m_port + 1) + ",bindaddr=127.0.0.1";
  const std::string state = "dir=" + m_stateDir.string();
  std::vector<std::string> args = {"swtpm",
                                   "socket",
                                   "--tpm2",
                                   "--server",
                                   server,
                                   "--ctrl",
                                   ctrl,
                                   "--tpmstate",
                                   state,
                                   "--flags",
                                   "not-need-init,startup-clear"};
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not change until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&m_pid, "swtpm", nullptr, nullptr, argv.data(), environ) != 0) {
    m_pid = -1;
    return false;
  }
  // Readiness, not timing: wait until both sockets accept, or the process has ended.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // waitpid has already reaped the child. Clearing the pid keeps stop() from signalling a
      // number the system may have given to another process.
      m_pid = -1;
      return false;
    }
    if (accepts(m_port) && accepts(m_port + 1)) return true;
    // 200 rounds of 25 ms give about 5 seconds before the attempt is abandoned.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  stop();
  return false;
}

void Swtpm::stop() noexcept {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  // A signal may interrupt the wait; without the retry the child would stay behind unreaped.
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

Swtpm::~Swtpm() {
  // The process must have ended before its state folder is deleted, or it could still write there.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(m_stateDir, ignored);
}

std::string Swtpm::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(m_port); }

}  // namespace qela::platform::testing
