/*
 * Drives ScrCore against stub libraries and compares what the caller gets with what the stub
 * recorded. Loader and limit tests mostly copy a stub into a fresh folder, so that isLoaded can
 * tell whether that very file was opened. The ScrCoreCalls tests instead open the shared stub a
 * second time through StubLibrary: both handles reach one loaded library, so a test can set the
 * next answer and then read the counts of calls, frees and outstanding buffers. The wrappers()
 * table runs the same checks over each wrapper that returns a CoreResult.
 */
#include "qela/host/core/scr_core.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "stub_control.h"

namespace qela::host {

// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of
// CoreFailure and not in the unnamed one below.
void PrintTo(const CoreFailure& f, std::ostream* os) {
  *os << "CoreFailure{kind " << static_cast<int>(f.kind) << ", code " << f.code << "}";
}

namespace {

namespace fs = std::filesystem;

// The stub library's control block, reached through the same handle the core loads.
class StubLibrary {
 public:
  // Opening a file that is already loaded yields the same library with one more reference, so its
  // control block is shared with the core. m_control is set last, which makes ok() false if an
  // earlier step failed.
  explicit StubLibrary(const fs::path& folder) {
    m_handle = dlopen((folder / "libqela_scr.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) return;
    auto control = reinterpret_cast<StubControl* (*)()>(dlsym(m_handle, "stub_control"));
    m_reset = reinterpret_cast<void (*)()>(dlsym(m_handle, "stub_reset"));
    if (control == nullptr || m_reset == nullptr) return;
    m_reset();
    m_control = control();
  }
  // Needs ok() to be true; after a failed open the pointer is null.
  void reset() { m_reset(); }
  // While this handle is open, the core's own dlclose only drops a reference, and the counts stay
  // readable.
  ~StubLibrary() {
    if (m_handle != nullptr) dlclose(m_handle);
  }
  StubControl* operator->() { return m_control; }
  bool ok() const { return m_control != nullptr; }

 private:
  void* m_handle = nullptr;
  void (*m_reset)() = nullptr;
  StubControl* m_control = nullptr;
};

bool isLoaded(const fs::path& folder) {
  // RTLD_NOLOAD gives a handle only for a library that is already in the process and does not
  // bring it in. Success still adds a reference, hence the dlclose below.
  void* h = dlopen((folder / "libqela_scr.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// A folder of its own holding a copy of a stub, so that whether it was loaded can be observed.
class CopiedStub {
 public:
  CopiedStub() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/qela-core-XXXXXX";
    if (mkdtemp(pattern) != nullptr) m_folder = pattern;
  }
  // A ScrCore declared after the stub is destroyed first, so it has closed the library before the
  // folder goes.
  ~CopiedStub() { fs::remove_all(m_folder); }
  // copy_file throws when it fails or when the target exists, so it works once per folder and a
  // test cannot go on without its stub.
  void place(const char* from) {
    fs::copy_file(fs::path(from) / "libqela_scr.so", m_folder / "libqela_scr.so");
  }
  const fs::path& folder() const { return m_folder; }

 private:
  fs::path m_folder;
};

// Why a wrapper gave nothing; none when it succeeded.
template <typename T>
std::optional<CoreFailure> failureOf(const CoreResult<T>& r) {
  // Dropping the success value lets wrappers with different result types be compared in one table.
  if (r.ok()) return std::nullopt;
  return r.error();
}

constexpr CoreFailure kNotLoaded{CoreFailureKind::notLoaded, 0};
constexpr CoreFailure kInput{CoreFailureKind::input, 0};
constexpr CoreFailure kMalformed{CoreFailureKind::malformed, 0};

const std::string kContext = "{}";
const std::string kHandle(32, 'a');
const std::array<std::uint8_t, 64> kSignature{};
// Serves as input, and also as the bytes CopiesResultsOut expects back from v3WriterFinish.
const std::array<std::uint8_t, 4> kContainer{'Q', 'E', 'L', '3'};

TEST(ScrCoreLoader, CountsALibraryLackingARequiredExportAsAbsentAndUnloadsIt) {
  CopiedStub stub;
  stub.place(STUB_MISSING_DIR);
  ScrCore core(stub.folder());
  EXPECT_FALSE(core.corePresent());
  // scr_json itself is there, but a library without all five exports is never used.
  EXPECT_EQ(failureOf(core.callJson(R"({"op":"canonical"})")), kNotLoaded);
  // The core is still alive here, so the library can only be gone because the failed load closed
  // it.
  EXPECT_FALSE(isLoaded(stub.folder()));
}

TEST(ScrCoreLoader, RetriesAfterAFailedLoadSoALibraryPlacedLaterIsUsed) {
  CopiedStub stub;
  ScrCore core(stub.folder());
  EXPECT_FALSE(core.corePresent());
  EXPECT_EQ(failureOf(core.callJson("{}")), kNotLoaded);
  stub.place(STUB_FULL_DIR);
  // The same object has failed twice by now; a remembered failure would show up here.
  EXPECT_TRUE(core.corePresent());
  EXPECT_EQ(failureOf(core.callJson("{}")), std::nullopt);
}

TEST(ScrCoreLoader, NeverSearchesForARelativeFolder) {
  ScrCore core(fs::path("."));
  EXPECT_FALSE(core.corePresent());
}

TEST(ScrCoreLoader, DefaultFolderIsTheProgramsOwn) {
  // Test programs land in the same folder as the program and the real library; without the
  // real library built there, nothing else may be loaded in its place.
  ScrCore core;
  // The expectation follows what is on disk, so the test holds with or without a library beside
  // the program.
  const bool besideUs =
      fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "libqela_scr.so");
  EXPECT_EQ(core.corePresent(), besideUs);
}

TEST(ScrCoreLimits, RefusesOutOfRangeInputsWithoutLoadingTheLibrary) {
  CopiedStub stub;
  stub.place(STUB_FULL_DIR);
  // One byte over the limit of 65536.
  const std::string over(65537, ' ');
  // The length is right, so the letter case alone must cause the rejection.
  const std::string upperHandle(32, 'A');
  const struct {
    const char* name;
    std::function<std::optional<CoreFailure>(ScrCore&)> call;
  } cases[] = {
      {"empty request", [](ScrCore& c) { return failureOf(c.callJson("")); }},
      {"65537-byte request", [&](ScrCore& c) { return failureOf(c.callJson(over)); }},
      {"65537-byte context", [&](ScrCore& c) { return failureOf(c.protocolVerify(over, "{}")); }},
      {"empty abort receipt",
       [&](ScrCore& c) { return failureOf(c.ceremonyAbortVerify("{}", "{}", "")); }},
      {"upper-case edit handle",
       [&](ScrCore& c) { return failureOf(c.v3WriterBegin("{}", "{}", upperHandle, {})); }},
      {"31-character candidate",
       [&](ScrCore& c) {
         return failureOf(c.v3WriterFinish("{}", std::string(31, 'a'), kSignature));
       }},
      {"empty container", [&](ScrCore& c) { return failureOf(c.v3Inspect("{}", {})); }},
      {"empty open request", [&](ScrCore& c) { return failureOf(c.v3OpenPrepare("{}", "")); }},
      {"upper-case ticket",
       [&](ScrCore& c) { return failureOf(c.v3Open("{}", upperHandle, kContainer)); }},
  };
  for (const auto& c : cases) {
    // A new core for each case, so a library loaded by one case cannot affect the next.
    ScrCore core(stub.folder());
    EXPECT_EQ(c.call(core), kInput) << c.name;
    // The failure kind alone would not show that the size check ran before the load.
    EXPECT_FALSE(isLoaded(stub.folder())) << c.name;
  }
}

// The empty handle is left out because the rule differs there: v3WriterBegin takes it as "none",
// while the other two reject it.
TEST(ScrCoreLimits, TakesOnlyLowerCaseHexHandlesOf32Characters) {
  const struct {
    std::string handle;
    bool accepted;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789abcdef", false},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {std::string(31, 'a') + "g", false},
  };
  for (const auto& c : cases) {
    CopiedStub stub;
    stub.place(STUB_FULL_DIR);
    ScrCore core(stub.folder());
    // The same rule for the ticket, the candidate and the edit handle.
    EXPECT_EQ(failureOf(core.v3Open("{}", c.handle, kContainer)),
              c.accepted ? std::nullopt : std::optional(kInput))
        << c.handle;
    EXPECT_EQ(failureOf(core.v3WriterFinish("{}", c.handle, kSignature)),
              c.accepted ? std::nullopt : std::optional(kInput))
        << c.handle;
    EXPECT_EQ(failureOf(core.v3WriterBegin("{}", "{}", c.handle, {})),
              c.accepted ? std::nullopt : std::optional(kInput))
        << c.handle;
    // Must run while the core lives, since its destructor unloads the library. For a rejected
    // handle it shows that none of the three calls loaded anything.
    EXPECT_EQ(isLoaded(stub.folder()), c.accepted) << c.handle;
  }
}

class ScrCoreCalls : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test goes through a null
  // control block.
  void SetUp() override { ASSERT_TRUE(m_stub.ok()); }
  // Declared before m_core and therefore destroyed after it, so the stub outlasts the core's
  // teardown.
  StubLibrary m_stub{STUB_FULL_DIR};
  ScrCore m_core{fs::path(STUB_FULL_DIR)};
};

TEST_F(ScrCoreCalls, PassesARequestOfExactly65536Bytes) {
  const std::string request(65536, ' ');
  EXPECT_EQ(failureOf(m_core.callJson(request)), std::nullopt);
  // The count shows that the request at the limit really reached the library.
  EXPECT_EQ(m_stub->jsonCalls, 1);
}

struct WrapperCase {
  const char* name;
  std::function<std::optional<CoreFailure>(ScrCore&)> call;
  // How many buffers one call must return through scr_free and, in the next field, through
  // scr_v3_bytes_free. The counts hold whether the call succeeds or not, provided the export ran.
  int jsonFrees;
  int bytesFrees;
};

// A new wrapper on ScrCore needs a row here, or the freeing tests below will not cover it.
std::vector<WrapperCase> wrappers() {
  return {
      {"callJson", [](ScrCore& c) { return failureOf(c.callJson("{}")); }, 1, 0},
      {"protocolVerify", [](ScrCore& c) { return failureOf(c.protocolVerify("{}", "{}")); }, 1, 0},
      {"ceremonyAbortVerify",
       [](ScrCore& c) { return failureOf(c.ceremonyAbortVerify("{}", "{}", "{}")); }, 1, 0},
      {"v3WriterBegin",
       [](ScrCore& c) { return failureOf(c.v3WriterBegin("{}", "{}", "", kContainer)); }, 1, 0},
      {"v3WriterFinish",
       [](ScrCore& c) { return failureOf(c.v3WriterFinish("{}", kHandle, kSignature)); }, 1, 1},
      {"v3Inspect", [](ScrCore& c) { return failureOf(c.v3Inspect("{}", kContainer)); }, 1, 0},
      {"v3OpenPrepare", [](ScrCore& c) { return failureOf(c.v3OpenPrepare("{}", "{}")); }, 1, 0},
      {"v3Open", [](ScrCore& c) { return failureOf(c.v3Open("{}", kHandle, kContainer)); }, 1, 1},
  };
}

TEST_F(ScrCoreCalls, RefusesAnOversizeResultAndStillFreesIt) {
  for (const auto& c : wrappers()) {
    // Counts are compared per wrapper, so each row starts from a reset stub.
    m_stub.reset();
    m_stub->resultLength = 65537;
    // Keeps the plaintext of v3Open within range, so the JSON length is the one cause of the
    // malformed answer.
    m_stub->plaintextLength = 3;
    EXPECT_EQ(c.call(m_core), kMalformed) << c.name;
    EXPECT_EQ(m_stub->freeCalls, c.jsonFrees) << c.name;
    // The buffer goes back with the length the library gave, not one cut down to the limit.
    EXPECT_EQ(m_stub->lastFreeLength, 65537u) << c.name;
    EXPECT_EQ(m_stub->bytesFreeCalls, c.bytesFrees) << c.name;
    EXPECT_EQ(m_stub->outstanding, 0) << c.name;
  }
}

TEST_F(ScrCoreCalls, FreesEveryBufferOnSuccessAndOnARefusalWhoseCodeItKeeps) {
  // 0 is the success case and the others are refusals. The expected free counts are the same for
  // all, so buffers set beside a refusal must be returned too.
  for (const int rc : {0, 1, 2, 4}) {
    for (const auto& c : wrappers()) {
      m_stub.reset();
      m_stub->rc = rc;
      m_stub->plaintextLength = 3;
      const std::optional<CoreFailure> expected =
          rc == 0 ? std::nullopt : std::optional(CoreFailure{CoreFailureKind::refused, rc});
      EXPECT_EQ(c.call(m_core), expected) << c.name << " rc " << rc;
      EXPECT_EQ(m_stub->freeCalls, c.jsonFrees) << c.name;
      EXPECT_EQ(m_stub->bytesFreeCalls, c.bytesFrees) << c.name;
      EXPECT_EQ(m_stub->outstanding, 0) << c.name;
    }
  }
}

TEST_F(ScrCoreCalls, CopiesResultsOut) {
  auto json = m_core.callJson("{}");
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"ok":true})");
  auto written = m_core.v3WriterFinish("{}", kHandle, kSignature);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->container, std::vector<std::uint8_t>(kContainer.begin(), kContainer.end()));
  EXPECT_EQ(written->target, R"({"ok":true})");
  m_stub->plaintextLength = 5;
  auto opened = m_core.v3Open("{}", kHandle, kContainer);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->plaintext.size(), 5u);
  EXPECT_EQ(opened->plaintext[0], 'p');
}

TEST_F(ScrCoreCalls, OpensAnEmptyFileWithoutAPlaintextBuffer) {
  // Makes the stub answer with a null plaintext pointer; with length 0 this stands for an empty
  // file.
  m_stub->plaintextNull = 1;
  m_stub->plaintextLength = 0;
  auto opened = m_core.v3Open("{}", kHandle, kContainer);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->plaintext.empty());
  // A missing buffer with a non-zero length is a broken answer.
  m_stub->plaintextLength = 4;
  EXPECT_EQ(failureOf(m_core.v3Open("{}", kHandle, kContainer)), kMalformed);
}

TEST_F(ScrCoreCalls, PassesAnEmptyPlaintextAndNoEditHandleAsNull) {
  ASSERT_TRUE(m_core.v3WriterBegin("{}", "{}", "", {}).ok());
  EXPECT_EQ(m_stub->lastPlainLength, 0u);
  // The handle passed was a view of "", whose pointer is not null, so the wrapper itself must have
  // replaced it.
  EXPECT_EQ(m_stub->lastEditNull, 1);
  ASSERT_TRUE(m_core.v3WriterBegin("{}", "{}", kHandle, kContainer).ok());
  EXPECT_EQ(m_stub->lastEditNull, 0);
  EXPECT_EQ(m_stub->lastPlainLength, 4u);
}

TEST_F(ScrCoreCalls, RefusesAPlaintextOneByteOverTheLimit) {
  // Reserved, never touched: the size alone must stop the call.
  const std::size_t n = kCorePlaintextMax + 1;
  // An address range without reserved memory gives a valid span of 536870913 bytes at almost no
  // cost.
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(p), n);
  EXPECT_EQ(failureOf(m_core.v3WriterBegin("{}", "{}", "", huge)), kInput);
  // The fixture already holds the library open, so isLoaded would prove nothing here; the stub's
  // call count does.
  EXPECT_EQ(m_stub->calls, 0);
  munmap(p, n);
}

TEST_F(ScrCoreCalls, ClearsAnAccountWithBothRequestsOnlyForAValidAccountRef) {
  // The longest account name that is still accepted.
  const std::string hundred(100, 'x');
  m_core.clearAccountSession(hundred);
  EXPECT_EQ(m_stub->jsonCalls, 1);
  EXPECT_EQ(m_stub->verifyCalls, 1);
  EXPECT_EQ(std::string(m_stub->lastJsonRequest),
            R"({"op":"session_clear","account":")" + hundred + "\"}");
  EXPECT_EQ(std::string(m_stub->lastVerifyRequest),
            R"({"op":"account_clear","account_ref":")" + hundred + "\"}");
  // Spelled out again instead of shared with the source, so a change to the fixed context fails
  // here.
  EXPECT_EQ(std::string(m_stub->lastVerifyContext),
            R"({"version":1,"now_ms":1,"trust":null,"pin":null,"pair_expected":null,)"
            R"("action_expected":null,"approval_nonce":null,"confirmation_nonce":null})");
  EXPECT_EQ(m_stub->outstanding, 0);

  // In turn: one character too long, a dot, empty, a quote that would break the JSON, and a space.
  for (const std::string& bad : {std::string(101, 'x'), std::string("a.b"), std::string(),
                                 std::string("a\"b"), std::string("a b")}) {
    m_core.clearAccountSession(bad);
  }
  // Still the single call from the valid account above.
  EXPECT_EQ(m_stub->jsonCalls, 1);
  EXPECT_EQ(m_stub->verifyCalls, 1);
}

TEST_F(ScrCoreCalls, ForgetsTheCurrentAccountOnlyWhenThatAccountIsCleared) {
  m_core.setActiveAccount("acct-1");
  m_core.clearAccountSession("a.b");  // never a valid account: nothing sent, nothing forgotten
  m_core.clearAccountSession("acct-2");
  EXPECT_EQ(m_core.activeAccount(), "acct-1");
  // The one request is for acct-2; "a.b" was stopped before the library.
  EXPECT_EQ(m_stub->jsonCalls, 1);
  m_core.clearCurrentAccount();
  EXPECT_EQ(m_core.activeAccount(), "");
  EXPECT_EQ(std::string(m_stub->lastJsonRequest), R"({"op":"session_clear","account":"acct-1"})");
  m_core.clearCurrentAccount();  // nothing current: nothing sent
  // One request for acct-2 and one for acct-1.
  EXPECT_EQ(m_stub->jsonCalls, 2);
  m_core.setActiveAccount("not valid!");
  EXPECT_EQ(m_core.activeAccount(), "");
}

TEST(ScrCoreTeardown, ClearsTheCurrentAccountBeforeUnloadingTheLibrary) {
  StubLibrary stub(STUB_FULL_DIR);
  ASSERT_TRUE(stub.ok());
  {
    ScrCore core{fs::path(STUB_FULL_DIR)};
    // No wrapper is called in this scope, so the destructor has to load the library, send both
    // requests and close it again.
    core.setActiveAccount("acct");
  }
  // Readable after the core is gone because `stub` keeps its own reference to the library.
  EXPECT_EQ(stub->jsonCalls, 1);
  EXPECT_EQ(stub->verifyCalls, 1);
  EXPECT_EQ(std::string(stub->lastVerifyRequest), R"({"op":"account_clear","account_ref":"acct"})");
  EXPECT_EQ(stub->outstanding, 0);
}

}  // namespace
}  // namespace qela::host
