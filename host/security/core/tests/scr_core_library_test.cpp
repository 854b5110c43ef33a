#include <gtest/gtest.h>

#include "qela/host/json_value.h"
#include "qela/host/scr_core.h"

namespace qela::host {
namespace {

TEST(ScrCoreWithTheRealLibrary, CountsTheCoreBesideTheProgramAsPresent) {
  ScrCore core(QELA_BIN_DIR);
  EXPECT_TRUE(core.corePresent());
}

TEST(ScrCoreWithTheRealLibrary, RoundTripsAJsonOperationAndRefusesBadInput) {
  ScrCore core(QELA_BIN_DIR);
  auto answer = core.callJson(R"({"op":"canonical","value":{"b":1,"a":[true,null]}})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(parseJson(*answer).has_value()) << *answer;
  EXPECT_FALSE(core.callJson("not json").has_value());
}

}  // namespace
}  // namespace qela::host
