#pragma once
// What the share dialog and the grant flow read of the service's share records.

#include <QString>
#include <string>

#include "qela/app/services/api_client.h"

namespace qela::app {

// A string member of a JSON object; empty when the value is no object or the member no string.
inline QString textOf(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                               : QString();
}

}  // namespace qela::app
