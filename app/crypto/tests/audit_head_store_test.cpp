/*
 * Checks how the audit log's chain head is kept in preferences, by running a real AuditLog over an
 * in-memory preferences object. Each test appends one record, or tries to, and then looks at the
 * stored value or the chain result. Faults are set up in the preferences directly, without the log
 * taking part.
 */
#include "qela/app/crypto/audit_head_store.h"

#include <gtest/gtest.h>

#include "memory_preferences.h"
#include "test_support.h"

namespace qela::app {
namespace {

class AuditHeadStoreTest : public ::testing::Test {
 protected:
  AuditLog makeLog() {
    return AuditLog(
        m_dir.path() / "audit.jsonl", m_store, [] { return std::int64_t{0}; },
        [] {
          return AuditIdentity{"kim", "pc"};
        });
  }
  testing::TempDir m_dir;
  platform::MemoryPreferences m_preferences;
  PreferencesAuditHeadStore m_store{m_preferences};
};

TEST_F(AuditHeadStoreTest, HeadIsKeptAsTextUnderItsPreferencesKey) {
  AuditLog log = makeLog();
  log.appendAuditRecord(AuditEvent::kAuditExported, "", "");
  const auto head = m_preferences.getString("standalone_audit_head");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->substr(0, 4), "[1,\"");
  EXPECT_TRUE(log.verifyAuditChain().intact);
}

TEST_F(AuditHeadStoreTest, HeadOfAnotherTypeIsABreakNotAMissingHead) {
  AuditLog log = makeLog();
  log.appendAuditRecord(AuditEvent::kAuditExported, "", "");
  ASSERT_TRUE(m_preferences.set("standalone_audit_head", std::int64_t{1}).ok());
  // The log holds one sound record, so a break at 2, one past the last line, means the head is
  // what failed.
  EXPECT_EQ(log.verifyAuditChain().brokenAt, 2);
}

TEST_F(AuditHeadStoreTest, RefusedPreferencesWriteFailsTheAppend) {
  AuditLog log = makeLog();
  m_preferences.failAfter(0);
  EXPECT_ANY_THROW(log.appendAuditRecord(AuditEvent::kAuditExported, "", ""));
}

}  // namespace
}  // namespace qela::app
