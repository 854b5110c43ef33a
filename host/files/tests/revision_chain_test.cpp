// A kept save counts only when its candidate continues the revision it replaced: one revision
// on, the same file and name, and the same recipients in the same order. Each row breaks one of
// those against a reference inspection.

#include "qela/host/files/revision_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qela/base64url.h"

namespace qela::host {
namespace {

// Builds small inspections by hand and asks isNextRevision whether a candidate continues a
// reference. The reference is revision 7 of file-1, and a row's defaults describe revision 8 of
// the same file, name and recipients, so a row states just the field it breaks. Recipients travel
// inside the encoded manifest payload, while file id, revision and name stand in the open target
// and header.
struct Recipient {
  std::string accountRef;
  std::string keyHash;
};

const std::vector<Recipient> kRecipients{{"acct-owner", std::string(64, 'a')},
                                         {"acct-peer", std::string(64, 'b')}};

// The texts are joined into JSON without escaping, so arguments must not hold quotes or
// backslashes. The revision goes in without quotes and becomes a JSON number. The recipient list
// is encoded as base64url under payload_bytes, so the code under test has to decode it before it
// can compare recipients.
JsonValue inspection(const std::string& fileId, const std::string& revision,
                     const std::string& name, const std::vector<Recipient>& recipients) {
  std::string manifest = R"({"recipients":[)";
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (i != 0) manifest += ",";
    manifest += R"({"recipient_account_ref":")" + recipients[i].accountRef +
                R"(","recipient_key_hash":")" + recipients[i].keyHash + R"("})";
  }
  manifest += "]}";
  const std::string payload =
      encodeBase64Url({reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()});
  auto parsed = parseJson(R"({"target":{"file_id":")" + fileId + R"(","revision":)" + revision +
                          R"(},"header":{"name":")" + name + R"("},"manifest":{"payload_bytes":")" +
                          payload + R"("}})");
  EXPECT_TRUE(parsed);
  // EXPECT_TRUE does not leave the function, so a failed parse yields an empty value here instead
  // of dereferencing an empty optional.
  return parsed ? *parsed : JsonValue{};
}

// The defaults form the accepted candidate except for next, which is false, so a row expects
// refusal unless it says otherwise.
struct Row {
  const char* what;
  std::string fileId = "file-1";
  std::string revision = "8";
  std::string name = "plan.txt";
  std::vector<Recipient> recipients = kRecipients;
  bool next = false;
};

TEST(RevisionChain, OnlyTheNextRevisionOfTheSameFileNameAndRecipientsContinuesIt) {
  const JsonValue reference = inspection("file-1", "7", "plan.txt", kRecipients);
  const std::vector<Row> rows{
      {.what = "the next revision", .next = true},
      {.what = "another file", .fileId = "file-2"},
      {.what = "the same revision", .revision = "7"},
      {.what = "two revisions ahead", .revision = "9"},
      {.what = "another name", .name = "plan2.txt"},
      {.what = "another recipient's account",
       .recipients = {kRecipients[0], {"acct-other", kRecipients[1].keyHash}}},
      {.what = "another recipient key",
       .recipients = {kRecipients[0], {kRecipients[1].accountRef, std::string(64, 'c')}}},
      {.what = "a recipient added",
       .recipients = {kRecipients[0], kRecipients[1], {"acct-third", std::string(64, 'd')}}},
      {.what = "a recipient dropped", .recipients = {kRecipients[0]}},
      {.what = "the recipients reordered", .recipients = {kRecipients[1], kRecipients[0]}},
  };
  for (const Row& row : rows) {
    const JsonValue candidate = inspection(row.fileId, row.revision, row.name, row.recipients);
    EXPECT_EQ(isNextRevision(reference, candidate, "plan.txt"), row.next) << row.what;
  }
  // The session's name must be the one both headers carry.
  EXPECT_FALSE(
      isNextRevision(reference, inspection("file-1", "8", "plan.txt", kRecipients), "other.txt"));
}

// 2147483647 is the largest signed 32-bit value. The candidate at 2147483648 is exactly one ahead
// with everything else equal, so the upper bound alone must refuse it.
TEST(RevisionChain, AReferenceAtTheLastRevisionHasNoNext) {
  const JsonValue last = inspection("file-1", "2147483647", "plan.txt", kRecipients);
  EXPECT_FALSE(isNextRevision(last, inspection("file-1", "2147483648", "plan.txt", kRecipients),
                              "plan.txt"));
}

}  // namespace
}  // namespace qela::host
