// Fuzzes the reader of an edit session's metadata record. On every record it accepts for the
// account: each member has the kind the writer gives it (a mistyped member is never read as
// its default), the record belongs to no other account, and the writer's text of the session
// reads back to the same session and is a fixed point of reading and writing.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "qela/host/files/edit_metadata.h"
#include "qela/host/json/json_value.h"

namespace host = qela::host;

namespace {

constexpr std::string_view kAccount = "acct-1";

bool membersHaveTheirKinds(const host::JsonValue& record) {
  for (const char* key :
       {"id", "account", "path", "name", "saved_plain_hash", "request_id", "candidate", "backup"}) {
    if (!record.memberIs(key, host::JsonKind::String)) return false;
  }
  for (const char* key : {"save_pending", "confirmed"}) {
    if (!record.memberIs(key, host::JsonKind::Bool)) return false;
  }
  for (const char* key : {"source_target", "replacement_target"}) {
    if (!record.memberIs(key, host::JsonKind::Object) &&
        !record.memberIs(key, host::JsonKind::Null)) {
      return false;
    }
  }
  return record.memberIs("target", host::JsonKind::Object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto session = host::editSessionFromRecord(text, kAccount);
  if (!session) return 0;
  const auto record = host::parseJson(text);
  if (!record || !membersHaveTheirKinds(*record)) std::abort();
  if (host::editSessionFromRecord(text, "acct-2")) std::abort();

  const std::string written = host::editMetadataText(*session);
  const auto again = host::editSessionFromRecord(written, kAccount);
  if (!again || host::editMetadataText(*again) != written) std::abort();
  if (again->id != session->id || again->path != session->path ||
      again->target != session->target || again->sourceTarget != session->sourceTarget ||
      again->replacementTarget != session->replacementTarget ||
      again->savePending != session->savePending || again->confirmed != session->confirmed) {
    std::abort();
  }
  return 0;
}
