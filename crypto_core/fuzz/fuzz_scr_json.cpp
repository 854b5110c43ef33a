// Fuzzes the strict JSON reader and the scr_json operations behind it. On every input the reader
// accepts: its canonical text is no longer than the input, reads back to an equal value and is a
// fixed point of canonicalisation, the source text kept for each member reads back to the same
// value, and a general RFC 8259 parser accepts the input as well (the strict subset lies inside
// the grammar). A successful operation result is itself canonical.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "canonical.h"
#include "json_api.h"
#include "library.h"

using qela::scr::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  if (const auto value = qela::scr::decodeJSON(input)) {
    std::vector<std::uint8_t> first;
    qela::scr::appendCanonical(first, *value);
    if (first.empty() || first.size() > size) std::abort();
    const auto reread = qela::scr::decodeJSON(first);
    if (!reread || !(*reread == *value)) std::abort();
    std::vector<std::uint8_t> second;
    qela::scr::appendCanonical(second, *reread);
    if (second != first) std::abort();
    if (value->isObject() || value->isArray()) {
      const auto sourceReadsBack = [&](const JsonValue& v) {
        const auto text = input.subspan(v.source().offset, v.source().length);
        const auto again = qela::scr::decodeJSON(text);
        return again && *again == v;
      };
      if (value->isObject()) {
        for (const auto& member : value->members()) {
          if (!sourceReadsBack(member.second)) std::abort();
        }
      } else {
        for (const auto& element : value->elements()) {
          if (!sourceReadsBack(element)) std::abort();
        }
      }
    }
    if (!nlohmann::json::accept(data, data + size)) std::abort();
  }

  if (const auto result = qela::scr::jsonOperation(input, qela::scr::library().sessions)) {
    const auto again = qela::scr::canonical(*result);
    if (!again || *again != *result) std::abort();
  }
  return 0;
}
