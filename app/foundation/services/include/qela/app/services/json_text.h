#pragma once
// textOf: how the app's screens read a string member of a service record.

#include <QString>
#include <nlohmann/json.hpp>
#include <string>

namespace qela::app {

// The member `key` of `object` as text; empty when `object` is no object or the member no
// string, which the screens show as a missing value.
inline QString textOf(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);  // end() for a value that is no object
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                               : QString();
}

}  // namespace qela::app
