/*
 * Copies the arguments into strings of their own, so what QApplication later removes from argv
 * does not change the result.
 */
#include "command_line.h"

#include "qela/host/json/json_value.h"

namespace qela::host {

std::vector<std::string> commandLineArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  // A null entry ends the list even before argc is reached.
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    std::string argument(argv[i]);
    if (!isValidUtf8(argument)) argument.clear();
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace qela::host
