#pragma once
// LegacyMigrationDialog: asks the owner before a version-1 file is opened, since the opening
// converts it after the approval. True only from "이전하고 열기"; "취소" and any other way out
// count as cancelling.

#include <qcoro/qcorotask.h>

namespace qela::app {

namespace ui {
class Navigator;
}

QCoro::Task<bool> askLegacyMigration(ui::Navigator& navigator);

}  // namespace qela::app
