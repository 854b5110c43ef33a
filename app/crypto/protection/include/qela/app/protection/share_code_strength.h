#pragma once
// The weak-value test of share codes and new protection passphrases, on the text lower-cased and
// counted in UTF-16 code units: at most two distinct units, a run that steps by +1 or -1 all the
// way, or one of twelve common values.

#include <QString>
#include <optional>

namespace qela::app {

// The message to show, or none when the text is not too easy to guess.
std::optional<QString> checkShareCodeStrength(const QString& text);

}  // namespace qela::app
