/*
 * Runs ScrCore against the library in QELA_BIN_DIR instead of a stub, checking that it loads,
 * answers a JSON request, and rejects malformed text.
 */
#include <gtest/gtest.h>

#include "qela/host/core/scr_core.h"
#include "qela/host/json/json_value.h"
#include "qela_scr.h"

namespace qela::host {
namespace {

TEST(ScrCoreWithTheRealLibrary, CountsTheCoreBesideTheProgramAsPresent) {
  ScrCore core(QELA_BIN_DIR);
  EXPECT_TRUE(core.corePresent());
}

TEST(ScrCoreWithTheRealLibrary, RoundTripsAJsonOperationAndRefusesBadInput) {
  ScrCore core(QELA_BIN_DIR);
  auto answer = core.callJson(R"({"op":"canonical","value":{"b":1,"a":[true,null]}})");
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(parseJson(*answer).has_value()) << *answer;
  // The library's refusal reaches the caller with its own code.
  auto refused = core.callJson("not json");
  ASSERT_FALSE(refused.ok());
  // The 8 bytes are within the host's size limit, so the failure must be refused and not input.
  EXPECT_EQ(refused.error().kind, CoreFailureKind::refused);
  EXPECT_EQ(refused.error().code, SCR_ERR_INPUT);
}

}  // namespace
}  // namespace qela::host
