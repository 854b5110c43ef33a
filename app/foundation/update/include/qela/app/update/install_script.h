#pragma once
// The install script the app leaves behind when it exits for an update: a POSIX shell script
// that waits for the app's process to end, copies the unpacked release into a staging folder
// beside the program (so an unwritable folder or a full disk fails before any program file is
// touched), then puts each staged file in place with a rename, keeping a hard link of the file
// it replaces; it starts the program and removes the work folder. On any error it puts every
// old file back, writes what went wrong to install-error.txt in the work folder and starts the
// program at its old path.

#include <string>

namespace qela::app {

struct InstallScriptInputs {
  long processId = 0;
  std::string releaseFolder;
  std::string installFolder;
  std::string programPath;
  std::string workFolder;
};

// The text between single quotes, each single quote inside written as '\''.
std::string quoteForShell(const std::string& text);
// The script's text, LF line ends, every path quoted by quoteForShell.
std::string installScript(const InstallScriptInputs& inputs);

}  // namespace qela::app
