#pragma once

#include <string>
#include <vector>

namespace qela::host {

// The arguments after the program's name, in order, for the app's entry point. An argument
// that is not valid UTF-8 becomes an empty string and keeps its place.
std::vector<std::string> commandLineArguments(int argc, const char* const* argv);

}  // namespace qela::host
