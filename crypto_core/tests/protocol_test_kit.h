#pragma once
// Glue between the evidence forger's JSON documents and the protocol verifiers: the documents
// travel as their canonical text, as the native host sends them.

#include <gtest/gtest.h>
#include <qela/evidence/forge.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol_action.h"
#include "protocol_pair.h"
#include "protocol_types.h"

namespace qela::scr::test {

namespace ev = qela::evidence;
using ev::Json;

inline std::vector<std::uint8_t> wire(const Json& j) { return ev::canonicalBytes(j); }

template <RecordType T>
T record(const Json& j) {
  auto r = decodeDTO<T>(wire(j));
  if (!r) {
    ADD_FAILURE() << "the forger's document does not decode: " << j.dump();
    return T{};
  }
  return std::move(r).value();
}

inline NativeProtocolContext contextOf(const Json& j) { return record<NativeProtocolContext>(j); }

// The result code a refusal reaches the C interface with; 0 for success.
template <typename T>
int codeOf(const ScrResult<T>& r) {
  return r ? 0 : code(r.error());
}
inline int codeOf(const ScrStatus& s) { return s ? 0 : code(s.error()); }

template <RecordType T>
std::string canonicalText(const T& value) {
  auto bytes = dtoBytes(value);
  if (!bytes) return "<unwritable>";
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace qela::scr::test
