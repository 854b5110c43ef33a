#pragma once
// What the files tabs share of their look: how long a notice stays, the grey of a second line.

#include <QString>
#include <chrono>

namespace qela::app {

inline constexpr std::chrono::milliseconds kNoticeTime{4000};
inline const QString kSecondaryStyle = QStringLiteral("color: #5A6270;");

}  // namespace qela::app
