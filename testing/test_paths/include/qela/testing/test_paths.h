#pragma once
// Where a test finds what lies outside its own binary: the build's programs and libraries, the
// source tree's fixtures and the published vectors. The folders are looked up when the test
// runs rather than written into each test's object, so the objects are the same whichever
// folder the checkout lies in, and a compiler cache fills one checkout's build from another's.
//
// The build gives every test these as expressions (not string literals): QELA_BIN_DIR, the
// folder of the build's programs and libraries, QELA_TESTDATA_DIR, the published vectors, and
// each folder a test's CMakeLists names in a definition of the form NAME="<path>". Every test
// file sees this header, so its namespace is one of its own: inside namespace qela, a
// qela::testing here would hide GoogleTest's testing:: from code that names it so.

namespace qela_test_paths {

// <the build folder>/<relative>.
const char* buildPath(const char* relative);
// <the source folder>/<relative>.
const char* sourcePath(const char* relative);
// <the folder of the published vectors>/<relative>; "" for the folder itself.
const char* testdataPath(const char* relative);

}  // namespace qela_test_paths
