#pragma once
// The container tests use the app cryptography tests' temporary folders and file bytes, and add
// the golden files' key.

#include <string_view>

#include "test_support.h"

namespace qela::app::files_testing {

using qela::app::testing::bytesOf;
using qela::app::testing::readBytes;
using qela::app::testing::TempDir;
using qela::app::testing::writeBytes;

// Standard base64 of the bytes 0, 1, ..., 31: the golden files' data key.
inline constexpr std::string_view kGoldenKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

}  // namespace qela::app::files_testing
