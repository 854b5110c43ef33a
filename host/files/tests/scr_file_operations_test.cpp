#include "qela/host/files/scr_file_operations.h"

#include <gtest/gtest.h>

#include <memory>

#include "file_operations_kit.h"
#include "qela/host/core/scr_core.h"
#include "qela/host/keys/scr_key_store.h"
#include "qela/keystore/software_key_storage_provider.h"
#include "qela/userprotect/user_protect.h"
#include "scr_state_test_kit.h"

namespace qela::host {
namespace {

// A protocol engine without trust roots: never bound, but its generation moves as a real
// one's does.
class ScrFileOperationsTest : public ::testing::Test {
 protected:
  testkit::StateHome m_state;
  testkit::FilesHome m_files;
  platform::UserProtect m_protect{m_state.settings.protectKeyFile};
  ScrCore m_core{std::filesystem::path(QELA_BIN_DIR)};
  platform::SoftwareKeyStorageProvider m_provider{
      platform::SoftwareKeyStorageProvider::Config{m_state.settings.dataFolder / "keys", {}},
      m_protect};
  ScrKeyStore m_keys{m_provider, m_core};
  std::unique_ptr<ScrStateStore> m_store = m_state.open();
  ScrProtocolEngine m_engine{*m_store, m_core, m_keys, m_files.clock, std::string()};
  std::unique_ptr<ScrFileOperations> m_operations = m_files.operations(&m_engine);
};

TEST_F(ScrFileOperationsTest, StaysValidOnlyUntilACancelARebindingOrEitherDeadline) {
  platform::FakeClock& clock = m_files.clock;
  const std::uint64_t ticks = clock.ticksMs();
  const std::uint64_t wall = clock.nowUnixMs();
  BindingSnapshot snapshot;
  snapshot.generation = m_engine.generation();
  const std::uint64_t generation = m_operations->generation();

  EXPECT_TRUE(m_operations->isStillValid(snapshot, generation, ticks + 1, wall + 1));
  // Both deadlines are exclusive.
  EXPECT_FALSE(m_operations->isStillValid(snapshot, generation, ticks, wall + 1));
  EXPECT_FALSE(m_operations->isStillValid(snapshot, generation, ticks + 1, wall));
  // Ticks and wall time are told apart: a suspend moves ticks, a clock change the wall time.
  clock.setTicks(ticks + 30000);
  EXPECT_FALSE(m_operations->isStillValid(snapshot, generation, ticks + 30000, wall + 30000));
  clock.setTicks(ticks);
  clock.setUnixMs(wall + 30000);
  EXPECT_FALSE(m_operations->isStillValid(snapshot, generation, ticks + 30000, wall + 30000));
  clock.setUnixMs(wall);
  EXPECT_TRUE(m_operations->isStillValid(snapshot, generation, ticks + 30000, wall + 30000));

  // A cancel of the operations ends what began before it, not what begins after.
  m_operations->cancel();
  EXPECT_FALSE(m_operations->isStillValid(snapshot, generation, ticks + 1, wall + 1));
  EXPECT_TRUE(
      m_operations->isStillValid(snapshot, m_operations->generation(), ticks + 1, wall + 1));
  // A cancel of the engine (a cleared or new binding) ends every snapshot taken before it.
  m_engine.cancel();
  EXPECT_FALSE(
      m_operations->isStillValid(snapshot, m_operations->generation(), ticks + 1, wall + 1));
  snapshot.generation = m_engine.generation();
  EXPECT_TRUE(
      m_operations->isStillValid(snapshot, m_operations->generation(), ticks + 1, wall + 1));
}

TEST_F(ScrFileOperationsTest, WithoutAnEngineNothingIsValid) {
  auto without = m_files.operations(nullptr);
  EXPECT_FALSE(without->isStillValid(BindingSnapshot{}, without->generation(), ~0ULL, ~0ULL));
}

}  // namespace
}  // namespace qela::host
