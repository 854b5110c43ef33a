#pragma once
// What the open-files panel shows of an opened file, taken from the manager's registry when
// the panel is rebuilt, and the status line that describes it.

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "qela/app/files/opened_file_manager.h"

namespace qela::app::ui {

struct OpenedFileEntry {
  std::string fileId;
  std::string copyPath;
  QString displayName;
  OpenedFileStatus status = OpenedFileStatus::editing;
  std::optional<QString> message;
  bool readOnly = false;
  bool shared = false;
  bool closing = false;
  bool saveInFlight = false;
  std::int64_t revision = 1;
  std::optional<std::uint64_t> lastSavedMs;  // Unix ms
};

OpenedFileEntry openedFileEntry(const OpenedFile& file);

// The first rule that applies: shared, read-only, saving, save failed, never saved, saved.
QString openedFileStatusLine(const OpenedFileEntry& entry);
// The entry's message when it has one, else its status line.
QString openedFileSubtitle(const OpenedFileEntry& entry);

}  // namespace qela::app::ui
