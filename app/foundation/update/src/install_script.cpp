#include "qela/app/update/install_script.h"

namespace qela::app {

std::string quoteForShell(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string installScript(const InstallScriptInputs& in) {
  const std::string error = in.workFolder + "/install-error.txt";
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Installs the update once the program that wrote this script has ended.\n";
  s += "pid=" + std::to_string(in.processId) + "\n";
  s += "release=" + quoteForShell(in.releaseFolder) + "\n";
  s += "target=" + quoteForShell(in.installFolder) + "\n";
  s += "program=" + quoteForShell(in.programPath) + "\n";
  s += "work=" + quoteForShell(in.workFolder) + "\n";
  s += "error=" + quoteForShell(error) + "\n";
  s += "stage=\"$target/.qela-update-new.$$\"\n";
  s += "while kill -0 \"$pid\" 2>/dev/null; do\n";
  s += "  sleep 1\n";
  s += "done\n";
  // The release is first copied whole into the program's folder, so a folder that cannot be
  // written, or a disk that is full, fails before any file of the program is touched.
  s += "if cp -R -- \"$release/.\" \"$stage\" 2>\"$error\" &&\n";
  s += "  cp -R -f -- \"$stage/.\" \"$target/\" 2>>\"$error\"; then\n";
  s += "  rm -rf -- \"$stage\"\n";
  s += "  (cd \"$target\" && exec \"$program\") </dev/null >/dev/null 2>&1 &\n";
  s += "  rm -rf -- \"$work\"\n";
  s += "else\n";
  s += "  rm -rf -- \"$stage\"\n";
  s += "  echo \"the update could not be copied into $target\" >>\"$error\"\n";
  s += "  (cd \"$target\" && exec \"$program\") </dev/null >/dev/null 2>&1 &\n";
  s += "fi\n";
  return s;
}

}  // namespace qela::app
