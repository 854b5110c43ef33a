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
  s += "backup=\"$target/.qela-update-old.$$\"\n";
  s += "nl='\n'\n";
  // What was put in place, newest first ("f path" or "d path"), kept in memory: on a full
  // disk the undo must not need a byte of it.
  s += "done_list=\n";
  s += "while kill -0 \"$pid\" 2>/dev/null; do\n";
  s += "  sleep 1\n";
  s += "done\n";
  // Each staged file replaces its old one by a rename on the same file system, after a hard
  // link of the old one into the backup folder: neither needs free space, and every step
  // can be undone.
  s += "put_in_place() {\n";
  s += "  files=$(cd \"$stage\" && find . \\( -type f -o -type l \\) -print | LC_ALL=C sort) ||"
       " return 1\n";
  s += "  dirs=$(cd \"$stage\" && find . -type d -print | LC_ALL=C sort) || return 1\n";
  s += "  set -f\n";
  s += "  old_ifs=$IFS\n";
  s += "  IFS=$nl\n";
  s += "  for d in $dirs; do\n";
  s += "    if [ ! -d \"$target/$d\" ]; then\n";
  s += "      mkdir -- \"$target/$d\" || return 1\n";
  s += "      done_list=\"d $d$nl$done_list\"\n";
  s += "    fi\n";
  s += "    mkdir -p -- \"$backup/$d\" || return 1\n";
  s += "  done\n";
  s += "  for f in $files; do\n";
  s += "    if [ -e \"$target/$f\" ] || [ -L \"$target/$f\" ]; then\n";
  s += "      ln -P -- \"$target/$f\" \"$backup/$f\" || return 1\n";
  s += "    fi\n";
  s += "    done_list=\"f $f$nl$done_list\"\n";
  s += "    mv -f -- \"$stage/$f\" \"$target/$f\" || return 1\n";
  s += "  done\n";
  s += "  IFS=$old_ifs\n";
  s += "  set +f\n";
  s += "}\n";
  s += "undo() {\n";
  s += "  set -f\n";
  s += "  IFS=$nl\n";
  s += "  for entry in $done_list; do\n";
  s += "    path=${entry#? }\n";
  s += "    case $entry in\n";
  s += "      f\\ *)\n";
  s += "        if [ -e \"$backup/$path\" ] || [ -L \"$backup/$path\" ]; then\n";
  s += "          mv -f -- \"$backup/$path\" \"$target/$path\" 2>>\"$error\"\n";
  s += "        else\n";
  s += "          rm -f -- \"$target/$path\" 2>>\"$error\"\n";
  s += "        fi\n";
  s += "        ;;\n";
  s += "      d\\ *) rmdir -- \"$target/$path\" 2>>\"$error\" ;;\n";
  s += "    esac\n";
  s += "  done\n";
  s += "}\n";
  // A name with a line feed would split in the lists above; such a release is refused whole.
  s += "if [ -n \"$(cd \"$release\" && find . -name \"*$nl*\" -print)\" ]; then\n";
  s += "  echo \"the update holds a file name with a line feed\" >\"$error\"\n";
  s += "  (cd \"$target\" && exec \"$program\") </dev/null >/dev/null 2>&1 &\n";
  s += "  exit 1\n";
  s += "fi\n";
  // The release is first copied whole beside the program, so a folder that cannot be written,
  // or a disk that is full, fails before any file of the program is touched.
  s += "if cp -R -- \"$release/.\" \"$stage\" 2>\"$error\" && put_in_place 2>>\"$error\"; then\n";
  s += "  rm -rf -- \"$stage\" \"$backup\"\n";
  s += "  (cd \"$target\" && exec \"$program\") </dev/null >/dev/null 2>&1 &\n";
  s += "  rm -rf -- \"$work\"\n";
  s += "else\n";
  s += "  undo\n";
  s += "  rm -rf -- \"$stage\" \"$backup\"\n";
  s += "  echo \"the update could not be copied into $target\" >>\"$error\"\n";
  s += "  (cd \"$target\" && exec \"$program\") </dev/null >/dev/null 2>&1 &\n";
  s += "fi\n";
  return s;
}

}  // namespace qela::app
