/*
 * Checks the number that each error kind maps to, and that wrapping an error in another kind keeps
 * the number its causes call for. Each table row builds an error, some of them wrapped once or
 * twice, and a single parameterised test passes it to code().
 */
#include "error.h"

#include <gtest/gtest.h>

namespace qela::scr {
namespace {

struct CodeCase {
  const char* name;
  Error error;
  int code;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

// The mapping looks through causes in a fixed order: input, then session, then suite.
const CodeCase kCodeCases[] = {
    {"input", errInput, 1},
    {"crypto", errCrypto, 2},
    {"evidence", errEvidence, 2},
    {"session", errSession, 3},
    {"unsupported", errUnsupported, 4},
    {"unclassified", Error::unclassified(), 2},
    {"sessionWrappedAsEvidence", errSession.wrappedAs(ErrorKind::evidence), 3},
    {"evidenceWrappedAsCrypto", errEvidence.wrappedAs(ErrorKind::crypto), 2},
    {"inputWrappedAsSession", errInput.wrappedAs(ErrorKind::session), 1},
    {"unsupportedWrappedAsSession", errUnsupported.wrappedAs(ErrorKind::session), 3},
    {"unsupportedWrappedTwice",
     errUnsupported.wrappedAs(ErrorKind::evidence).wrappedAs(ErrorKind::crypto), 4},
};

class ErrorCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ErrorCode, WrappedKindsKeepTheirResultCode) {
  // An unsupported error wrapped as session gives 3, since session is looked for first; wrapped as
  // evidence and then crypto, it still gives 4.
  EXPECT_EQ(code(GetParam().error), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ErrorCode, ::testing::ValuesIn(kCodeCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qela::scr
