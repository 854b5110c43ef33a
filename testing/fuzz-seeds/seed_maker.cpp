// Writes the generated seed inputs of the fuzzers into <root>/<fuzzer>/: version-3 containers
// built by the test kit from the byte layout (never by the core), each framed as fuzz_scr_v3
// reads its input (u32 big-endian context length, the pairing context of the account that wrote
// it, the container); state-file plaintexts of the three versions written field by field by the
// state store's test kit; and channel calls in fuzz_host_channels' input form, one per method
// with the key set it takes. Run by hand when a format changes; the output is kept beside it.

#include <qela/evidence/approval_phone.h>
#include <qela/evidence/forge.h>
#include <qela/v3_builder/v3_builder.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_channel_input.h"
#include "scr_state_test_kit.h"

namespace ev = qela::evidence;
namespace vb = qela::v3builder;
namespace kit = qela::host::testkit;
using qela::channels::ChannelBytes;
using qela::channels::ChannelMap;
using qela::channels::ChannelValue;

namespace {

// The parent folder is made when needed, and an existing file is emptied first, so a second run
// replaces the seeds of the same name. Files under other names stay in the folder. A failed write
// is only reported, and the run goes on with the next seed.
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // One test after the write also covers a failed open, since a stream that could not open its
  // file stays in the failed state.
  if (!file) std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

// The length counts bytes, not characters, so non-ASCII text in the context counts more than once
// per character. The container has no length of its own: it is whatever follows the context.
std::vector<std::uint8_t> framedContainer(const std::string& context, const ev::Bytes& container) {
  std::vector<std::uint8_t> out;
  const auto n = static_cast<std::uint32_t>(context.size());
  // The shifts 24, 16, 8 and 0 put the highest byte first, and the cast keeps the low eight bits
  // of each shifted value. A context of 300 bytes (0x12C) gives 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), context.begin(), context.end());
  out.insert(out.end(), container.begin(), container.end());
  return out;
}

void writeContainers(const std::filesystem::path& folder) {
  ev::Account account;
  const ev::TransitionSpec spec{.purpose = "ENROLL"};
  // The transition is adopted before the context is read and before any container is built, so
  // that the framed context and the containers come from the same account state. All three seeds
  // share this one context.
  ev::adopt(account, spec, ev::buildTransition(account, spec));
  const std::string context = ev::canonicalJson(account.context());

  writeFile(folder / "default.bin", framedContainer(context, vb::buildContainer(account).bytes));
  // Covers a container without content, under a name that has both a space and non-ASCII letters.
  const vb::ContainerSpec empty{.name = "빈 파일.txt", .plaintext = {}};
  writeFile(folder / "empty.bin",
            framedContainer(context, vb::buildContainer(account, empty).bytes));
  // Members not named here keep the spec's defaults. The two extra recipients come on top of what
  // the builder puts in by itself; the seed's name counts three in all.
  vb::ContainerSpec shared{.fileId = "file-2", .revision = 7, .name = "공유.xlsx"};
  shared.extraRecipients = {{ev::randomHashText(), std::make_shared<ev::HybridKey>()},
                            {ev::randomHashText(), std::make_shared<ev::HybridKey>()}};
  writeFile(folder / "three_recipients.bin",
            framedContainer(context, vb::buildContainer(account, shared).bytes));
}

void writeStates(const std::filesystem::path& folder) {
  qela::host::ScrState one;
  one.pairings["acct-1"] = kit::storedPairing("acct-1", 1);
  // A copy, so what is added to the full state below does not reach the one-pairing state, which
  // the version 1 seed and the frozen state still need as it is.
  qela::host::ScrState full = one;
  // The pairing is edited first and stored afterwards: the map gets a copy, so a change to this
  // variable after it is stored would not reach the seed.
  auto second = kit::storedPairing("acct_2", 9);
  second.locked = true;
  second.lockdownEpoch = 3;
  second.consumedNonceHashes = {kit::filled(0x11), kit::filled(0x22)};
  full.pairings["acct_2"] = second;
  // The request is made from the record already stored for the same account, so the two agree. The
  // key must be spelled as above, because operator[] would quietly insert a new, empty pairing for
  // an unknown one.
  full.pendingFileRequest = kit::samplePending("acct-1", full.pairings["acct-1"].record);
  // The flag is true here and false in the frozen state below, so the seeds hold both forms.
  full.frozenCeremony = kit::sampleFrozen("acct_2", true);
  qela::host::ScrState frozen = one;
  frozen.frozenCeremony = kit::sampleFrozen("acct-1", false);

  // The first argument is the format version. The version 2 seed and the full version 3 seed are
  // written from the same state and differ only in how it is laid out; the version 1 seed gets the
  // state that has nothing but one pairing.
  writeFile(folder / "v1.bin", kit::stateBytes(1, one));
  writeFile(folder / "v2.bin", kit::stateBytes(2, full));
  writeFile(folder / "v3_empty.bin", kit::stateBytes(3, qela::host::ScrState{}));
  writeFile(folder / "v3_full.bin", kit::stateBytes(3, full));
  writeFile(folder / "v3_frozen.bin", kit::stateBytes(3, frozen));
}

// Makes a byte-array argument out of text. In the table below a bare literal such as "acct-1"
// becomes a string value instead, so the wrapper decides which type the method receives.
ChannelValue bytes(std::string_view s) { return ChannelValue(ChannelBytes(s.begin(), s.end())); }

void writeCalls(const std::filesystem::path& folder) {
  // The save target exists in two forms, this JSON text and the map below, and confirmSave has a
  // row for each. The hashes here are two characters long, those in the map 64.
  const std::string target =
      R"({"file_id":"f","revision":1,"body_hash":"aa","access_manifest_hash":"bb","file_sha256":"cc"})";
  ChannelMap fileTarget{{"file_id", "f"},
                        {"revision", ChannelValue(std::int64_t{1})},
                        {"body_hash", std::string(64, 'a')},
                        {"access_manifest_hash", std::string(64, 'b')},
                        {"file_sha256", std::string(64, 'c')}};
  // The flag picks both the channel that is written into the call and the prefix of the seed's
  // file name.
  struct Row {
    bool file;
    std::string method;
    ChannelValue arguments;
    std::string answer;
  };
  const std::string doc = R"({"ok":true,"n":1,"list":[1,"a"]})";
  const std::string signedDoc = R"({"signedActionBase64":"eyJhIjoxfQ","requestId":"r"})";
  // A row's position gives its file number, so a row put in the middle renames every later seed
  // and can leave old files behind; append new rows instead. Some methods have several rows, to
  // cover optional keys: completeInitialCeremony comes without a confirmation and with a null one.
  // A default ChannelValue() and an empty ChannelMap are different arguments too.
  const Row rows[] = {
      {false, "bindingStatus", ChannelValue(), doc},
      {false, "cancel", ChannelValue(ChannelMap{}), doc},
      {false, "prepareCeremonyIdentity", ChannelMap{{"candidate", bytes("{}")}}, doc},
      {false, "beginInitialCeremony", ChannelMap{{"preparation", bytes("{}")}}, doc},
      {false, "signInitialCeremony", ChannelMap{{"originalCeremony", bytes("{}")}}, doc},
      {false, "signFrozenInitialCeremony", ChannelValue(), doc},
      {false, "frozenCeremonyStatus", ChannelValue(), doc},
      {false, "beginConfirmation", ChannelValue(), doc},
      {false, "freezePreparedAudit",
       ChannelMap{{"prepared", bytes("{}")}, {"evidence", bytes("{}")}}, doc},
      {false, "completeInitialCeremony",
       ChannelMap{{"evidence", bytes("e")}, {"witness", bytes("w")}}, doc},
      {false, "completeInitialCeremony",
       ChannelMap{{"evidence", bytes("e")}, {"witness", bytes("w")}, {"confirmation", nullptr}},
       doc},
      {false, "completeLockCeremony",
       ChannelMap{{"evidence", bytes("e")}, {"witness", bytes("w")}, {"confirmation", bytes("c")}},
       doc},
      {false, "completeAbortCeremony", ChannelMap{{"abortReceipt", bytes("{}")}}, doc},
      {false, "beginRestore", ChannelMap{{"accountRef", "acct-1"}}, doc},
      {false, "finishRestore", ChannelMap{{"checkpointReceipt", bytes("{}")}}, doc},
      {false, "signAuthChallenge",
       ChannelMap{{"payloadBytes", bytes("p")}, {"credential", bytes("secret")}}, doc},
      {true, "cancel", ChannelValue(), doc},
      {true, "protectLegacyOpenedDirectory", ChannelValue(ChannelMap{}), doc},
      {true, "closeLegacyEdit",
       ChannelMap{{"tempPath", "/tmp/a"}, {"expectedSHA256", std::string(64, 'a')}}, doc},
      {true, "removeProtectedOriginal",
       ChannelMap{{"sourcePath", "/a"}, {"expectedSHA256", std::string(64, 'a')}}, doc},
      {true, "inspectFile", ChannelMap{{"protectedPath", "/a.qela"}}, doc},
      {true, "protect", ChannelMap{{"sourcePath", "/a"}, {"outputPath", "/a.qela"}}, doc},
      {true, "beginOpen", ChannelMap{{"protectedPath", "/a.qela"}}, signedDoc},
      {true, "beginOpen",
       ChannelMap{{"protectedPath", "/a.qela"}, {"resumeEditId", std::string(32, '0')}}, signedDoc},
      {true, "finishOpen",
       ChannelMap{{"requestId", "r"},
                  {"approval", bytes("a")},
                  {"release", bytes("r")},
                  {"integrity", bytes("i")},
                  {"checkpointReceipt", bytes("c")}},
       doc},
      {true, "confirmSave", ChannelMap{{"editId", "e"}, {"target", fileTarget}}, doc},
      {true, "confirmSave", ChannelMap{{"editId", "e"}, {"target", target}}, doc},
      {true, "closeEdit", ChannelMap{{"editId", "e"}}, doc},
      {true, "closeEdit", ChannelMap{{"editId", "e"}, {"discardUnsaved", true}}, doc},
      {true, "listEdits", ChannelValue(), R"({"edits":[]})"},
      {true, "beginSaveRecovery", ChannelMap{{"editId", "e"}}, signedDoc},
      {true, "pendingSave", ChannelMap{{"editId", "e"}}, doc},
      {true, "saveEdit", ChannelMap{{"editId", "e"}}, doc},
      {true, "editStatus", ChannelMap{{"editId", "e"}}, doc},
  };
  int n = 0;
  for (const Row& row : rows) {
    const qela::host::fuzz::ChannelCall call{row.file, row.method, true,
                                             0,        row.answer, row.arguments};
    char name[32];
    // One counter runs through both prefixes: the pair rows take scr_pair_00 to scr_pair_15, and
    // the file rows go on from scr_file_16.
    std::snprintf(name, sizeof name, "%s_%02d.bin", row.file ? "scr_file" : "scr_pair", n++);
    writeFile(folder / name, qela::host::fuzz::writeChannelCall(call));
  }
}

// The prefix is taken by value, so the text can be appended to it in place and callers can pass a
// braced list.
void writeText(const std::filesystem::path& path, std::vector<std::uint8_t> prefix,
               const std::string& text) {
  prefix.insert(prefix.end(), text.begin(), text.end());
  writeFile(path, prefix);
}

// fuzz_approval_evidence: the golden canonical cases behind a 0 byte, and the kit phone's
// evidence of each of the fuzzer's three requests behind their kind and a pins setup byte
// (1: the evidence's keys pinned, so the untouched evidence is accepted; 0: none pinned).
void writeApprovals(const std::filesystem::path& folder, const std::filesystem::path& golden) {
  std::ifstream in(golden);
  const ev::Json cases = ev::Json::parse(in);
  int n = 0;
  // Each case keeps its canonical JSON as a string, which is written unchanged, without parsing it
  // again. The third case becomes canonical_2.bin.
  for (const auto& c : cases.at("canonical")) {
    writeText(folder / ("canonical_" + std::to_string(n++) + ".bin"), {0},
              c.at("json").get<std::string>());
  }
  const std::string nonce = "Nonce_0123456789abcdefghijklmnopqrstuvwxyzAB";
  const std::string hash(64, 'a');
  const ev::ApprovalAsk decrypt{"sess-1", nonce, "user-7", "file-01", "FILE_DECRYPT", hash, {}};
  // The only request with parameters: a string, a floating-point number and a null. The other two
  // pass an empty value.
  const ev::ApprovalAsk share{
      "sess-1",
      nonce,
      "user-7",
      "file-01",
      "SHARE_GRANT",
      hash,
      ev::Json{{"email", "kim@example.com"}, {"hours", 24.0}, {"max_opens", nullptr}}};
  const ev::ApprovalAsk unlock{"sess-1", nonce, "user-7", "vault", "VAULT_UNLOCK", hash, {}};
  // The phones differ in key kind and in the second argument. Their device ids must differ as
  // well, because the id is part of the seed's name and equal ids would overwrite each other's
  // files.
  const ev::ApprovalPhone hybrid(ev::PhoneKeyKind::ed25519, true);
  const ev::ApprovalPhone p256(ev::PhoneKeyKind::p256, false, "phone-2");
  // The rows refer to the requests above without copying them. The kind numbers must stay those by
  // which the fuzzer picks its request.
  const struct {
    const char* name;
    std::uint8_t kind;
    const ev::ApprovalAsk& ask;
  } rows[] = {{"decrypt", 1, decrypt}, {"share", 2, share}, {"unlock", 3, unlock}};
  for (const auto& row : rows) {
    for (const auto* phone : {&hybrid, &p256}) {
      // Approved once per request and phone, then written twice, so the two files of a pair differ
      // only in their second byte. For share and phone-2 they start 02 01 (pinned) and 02 00
      // (new). Three requests and two phones give twelve files.
      const std::string text = phone->approve(row.ask).dump();
      const std::string name = std::string(row.name) + "_" + phone->deviceId();
      writeText(folder / (name + "_pinned.bin"), {row.kind, 1}, text);
      writeText(folder / (name + "_new.bin"), {row.kind, 0}, text);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <testing/fuzz-seeds>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  writeContainers(root / "fuzz_scr_v3");
  writeStates(root / "fuzz_host_state");
  writeCalls(root / "fuzz_host_channels");
  // The golden cases are found relative to the given folder, so it has to be the one inside the
  // testing tree. The path goes through root itself, which the writers before this one have
  // created by now.
  writeApprovals(root / "fuzz_approval_evidence", root / "../golden/approval/approval.json");
  return 0;
}
