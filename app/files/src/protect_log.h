#pragma once
// The logging category of protecting; its lines carry error codes, never paths or names.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcProtect)
