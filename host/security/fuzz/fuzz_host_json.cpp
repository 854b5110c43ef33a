// Fuzzes the host's strict JSON reader, its writer and the toolbox's base64url decoder, which
// the host reads every base64url member with. On every input the reader accepts: a general
// RFC 8259 parser accepts it too (the strict subset lies inside the grammar), the compact text
// is no longer than the input and reads back to the same text, and the channel conversion of
// the value does not fail except on a signed action that does not decode. Any text the
// base64url decoder accepts re-encodes to itself.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "qela/base64url.h"
#include "qela/host/channels/channel_arguments.h"
#include "qela/host/json/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto value = qela::host::parseJson(text)) {
    if (!nlohmann::json::accept(text)) std::abort();
    const std::string compact = qela::host::serializeJson(*value);
    if (compact.empty() || compact.size() > size) std::abort();
    const auto reread = qela::host::parseJson(compact);
    if (!reread || qela::host::serializeJson(*reread) != compact) std::abort();
    if (compact.find("signedActionBase64") == std::string::npos &&
        !qela::host::resultToEncodable(*value)) {
      std::abort();
    }
  }

  if (const auto bytes = qela::decodeBase64Url(text, 1024)) {
    if (bytes->size() > 1024 || qela::encodeBase64Url(*bytes) != text) std::abort();
  }
  return 0;
}
