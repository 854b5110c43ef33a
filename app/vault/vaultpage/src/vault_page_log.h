#pragma once
// The vault page's one logging category, shared by its workers.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcVaultPage)
