// Opening a protected file through "qela/scr_file" on a bound host, with the crypto core's
// approving side as the phone: the begun request, the approval, the finished user-only copy,
// and what every refusal undoes in the object, the core and the state file.

#include "opening_kit.h"
#include "qela/fs/guarded_file.h"

namespace qela::host {
namespace {

namespace ev = qela::evidence;
using channels::ChannelBytes;
using channels::ChannelValue;
using channels::MethodResult;
using testkit::Begun;
using testkit::bytesOf;
using testkit::modeOf;
using testkit::num;
using testkit::OpeningAnswer;
using testkit::OpeningTweaks;
using testkit::OpenTest;
using testkit::str;

// Follows one opening from end to end: begin signs a request, answer plays the phone, and finish
// writes the copy, records it and starts the program. The later tests each disturb one step of
// this path.
TEST_F(OpenTest, BeginsApprovesAndFinishesIntoAUserOnlyCopyLaunchedOnce) {
  const std::string source = writeSource("report.pdf", 7777, 'r');
  const std::string path = (work() / "report.pdf.qela").string();
  ASSERT_TRUE(protect(source, path).isSuccess());
  const std::uint64_t start = m_host.clock.nowUnixMs();
  // Taken after protect, so the count covers begin alone, which must sign exactly once.
  const int signaturesBefore = m_host.signatures;

  auto b = begin(path);
  ASSERT_TRUE(b);
  EXPECT_EQ(m_host.signatures, signaturesBefore + 1);
  EXPECT_TRUE(isLowerHex(b->requestId, 32));
  EXPECT_EQ(b->result.find("metadataCommitOnly"), nullptr);
  // The signed action is the receipt of the canonical FILE_ACCESS body.
  const ev::Json receipt =
      ev::Json::parse(std::string(b->signedAction.begin(), b->signedAction.end()));
  ASSERT_EQ(receipt.size(), 2u);
  const ev::Bytes payload = ev::unb64(receipt.at("payload_bytes").get<std::string>());
  EXPECT_EQ(ev::unb64(receipt.at("signature").get<std::string>()).size(), 64u);
  const ev::Json body = ev::Json::parse(std::string(payload.begin(), payload.end()));
  // Writing the parsed body out again must give the same bytes. Otherwise the hash computed from
  // the body further down would not speak for the bytes that were signed.
  EXPECT_EQ(ev::canonicalBytes(body), payload);
  EXPECT_EQ(body.at("action_type"), "FILE_ACCESS");
  EXPECT_EQ(body.at("request_id"), b->requestId);
  EXPECT_EQ(body.at("account_ref"), m_host.account.accountRef);
  EXPECT_EQ(body.at("issued_ms").get<std::uint64_t>(), start);
  EXPECT_EQ(body.at("expires_ms").get<std::uint64_t>(), b->expiresMs);
  // The request hash is recomputed here from the body under the "action" domain, which ties the
  // value begin returned to the signed content.
  EXPECT_EQ(b->requestHash, ev::domainHash("action", body));
  // Within 30 s of the start, and never after the core's session, which runs on real time.
  EXPECT_GT(b->expiresMs, start);
  EXPECT_LE(b->expiresMs, start + 30000);
  EXPECT_LE(b->expiresMs, platform::SystemClock().nowUnixMs() + 30000);
  EXPECT_TRUE(storedRequest().has_value());

  auto a = answer(*b, path);
  ASSERT_TRUE(a);
  // Drops the calls made by protect and begin, so the order checked below is that of finish alone.
  m_fs.calls.clear();
  const auto done = finish(b->requestId, *a);
  ASSERT_TRUE(done.isSuccess()) << done.errorCode();
  const ChannelValue& r = done.value();
  EXPECT_EQ(*r.find("opened")->asBool(), true);
  EXPECT_EQ(*r.find("editable")->asBool(), true);
  EXPECT_EQ(str(r, "name"), "report.pdf");
  EXPECT_EQ(*r.find("target"), *b->result.find("target"));
  // The earlier of two limits wins. If the request ends 30,000 ms after the start and the clock
  // has not moved, now plus 10,000 is smaller and becomes the expiry.
  EXPECT_EQ(num(r, "expiresMs"), std::min(b->expiresMs, m_host.clock.nowUnixMs() + 10000));
  const std::string editId = str(r, "editId");
  ASSERT_TRUE(isLowerHex(editId, 32));

  const auto copy = copyOf(editId, "report.pdf");
  EXPECT_EQ(readAll(copy), readAll(source));
  EXPECT_EQ(modeOf(copy), 0600u);
  EXPECT_EQ(modeOf(copy.parent_path()), 0700u);
  EXPECT_EQ(modeOf(opened()), 0700u);
  ASSERT_EQ(m_launcher.opened.size(), 1u);
  // The program is handed the copy's final path, links above the data folder resolved.
  EXPECT_EQ(m_launcher.opened[0], std::filesystem::canonical(copy));
  // The record is on disk before the copy's name appears.
  const auto& calls = m_fs.calls;
  // Looks for the first call that names the record at all, and below for the link that gives the
  // copy its name. Were the order reversed, a crash between the two would leave a plain copy that
  // no record accounts for.
  const auto firstMeta = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return c.find(editId + ".meta") != std::string::npos;
  });
  const auto copyLink = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.rfind("link ", 0) == 0 && c.ends_with("report.pdf");
  });
  ASSERT_NE(firstMeta, calls.end());
  ASSERT_NE(copyLink, calls.end());
  // Both distances are counted from the start of the same list, so the smaller one happened first.
  EXPECT_LT(firstMeta - calls.begin(), copyLink - calls.begin());
  EXPECT_TRUE(std::filesystem::exists(opened() / (editId + ".meta")));

  // The approval's nonce is spent, the request is gone, the pin moved to the checkpoint.
  const ev::Bytes nonce = ev::unb64(a->approvalNonce);
  Bytes32 spent{};
  // The state file keeps the SHA-256 of the decoded nonce, not the nonce, so the test hashes it
  // the same way before looking it up.
  const ev::Bytes hash = ev::sha256(nonce);
  std::copy(hash.begin(), hash.end(), spent.begin());
  EXPECT_TRUE(storedPairing().consumedNonceHashes.contains(spent));
  EXPECT_EQ(storedPairing().record.auditSeq, a->auditSeq);
  expectRequestGone(*b);
  const auto& edits = ScrFileOperationsInspector::edits(*m_ops);
  ASSERT_EQ(edits.count(editId), 1u);
  // A handle that is not empty marks the edit as armed; the failed openings below leave it empty.
  EXPECT_FALSE(edits.at(editId).editHandle.empty());
}

// The nonce is spent by a real opening first and then offered twice more: to the same object, and
// to a new one after a restart. The second refusal can only come from what was stored.
TEST_F(OpenTest, AnApprovalWithASpentNonceIsRefusedBeforeTheOpenStepAlsoInANewRun) {
  const std::string path = protectedFile("notes.txt");
  auto b = begin(path);
  ASSERT_TRUE(b);
  auto first = answer(*b, path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(finish(b->requestId, *first).isSuccess());
  // Needed after each finish that moves the stored audit sequence, so that the kit's next answer
  // starts from the same checkpoint as the host.
  m_host.adoptCheckpoint(*first);
  // Counted after the successful opening, so the refusals are measured against its one copy and
  // record and not against an empty folder.
  const std::size_t metas = metaFiles();
  const std::size_t folders = editFolders();

  // The kit forges an approval of a new request that carries the spent nonce.
  OpeningTweaks reuse;
  // The spent nonce is set at all three stages of the approval, so that they agree with each other
  // and the reuse itself is what remains to be refused.
  reuse.approval.on("integrity", ev::setAt("/approval_nonce", first->approvalNonce));
  reuse.approval.on("core", ev::setAt("/approval_nonce", first->approvalNonce));
  reuse.approval.on("context", ev::setAt("/approval_nonce", first->approvalNonce));
  const auto refuseReuse = [&](ScrFileOperations* ops) {
    auto again = begin(path, {}, ops);
    ASSERT_TRUE(again);
    auto forged = answer(*again, path, reuse);
    ASSERT_TRUE(forged);
    // Guards the test's own premise: if the forging had not taken effect, the refusal below would
    // prove nothing about reuse.
    ASSERT_EQ(forged->approvalNonce, first->approvalNonce);
    m_fs.calls.clear();
    EXPECT_EQ(finish(again->requestId, *forged, ops).errorCode(), "SCR_FILE_APPROVAL");
    // Refused at the consumption, after the checkpoint was recorded.
    EXPECT_EQ(storedPairing().record.auditSeq, forged->auditSeq);
    m_host.adoptCheckpoint(*forged);
    EXPECT_TRUE(m_fs.only("write").empty());
    EXPECT_EQ(metaFiles(), metas);
    EXPECT_EQ(editFolders(), folders);
    EXPECT_EQ(m_launcher.opened.size(), 1u);
    expectRequestGone(*again, ops);
  };
  refuseReuse(m_ops.get());

  // The old object goes before the host restarts, so nothing held in its memory can help the new
  // one.
  m_ops.reset();
  ASSERT_TRUE(m_host.restart());
  auto next = operations(testkit::BoundHost::actionPolicy());
  refuseReuse(next.get());
}

// One refusal after a successful begin: what it changes, and what it must leave.
struct Refusal {
  const char* name;
  // Runs between the answer and finish and may be empty. It can change the release box it is given
  // or ignore it and act on the host, the clock or the container.
  std::function<void(ev::Json& release)> spoil;
  OpeningTweaks tweaks;
  bool checkpointApplied;  // a refusal after step 10 keeps the moved pin
};

TEST_F(OpenTest, ARefusalUndoesTheRequestItsKeyTicketAndHandles) {
  const std::string path = protectedFile("table.txt");
  const std::string other = protectedFile("other.txt", 5000, 'x');
  OpeningTweaks otherNonce;
  // Puts a fresh random nonce into the checkpoint, so it no longer belongs to the request that was
  // begun.
  otherNonce.checkpoint.on("checkpoint", ev::setAt("/nonce", ev::randomNonce()));
  // Only the last row gets past the checkpoint before it fails, hence its true. It swaps in
  // another protected file, and the change since begin is noticed only after the pin has moved. In
  // the clock row, 10,001 ms is one past the approval's life and well within the request's.
  const std::vector<Refusal> rows = {
      {"cancel between begin and finish",
       [this](ev::Json&) { EXPECT_TRUE(call("cancel", {}).isSuccess()); },
       {},
       false},
      // The approval lasts 10 s, the request 30 s.
      {"approval expired on the clock",
       [this](ev::Json&) { m_host.clock.advance(10001); },
       {},
       false},
      {"release box with a third member",
       [](ev::Json& release) { release["extra"] = "x"; },
       {},
       false},
      {"checkpoint for another nonce", nullptr, otherNonce, false},
      {"container changed after begin",
       [&other, &path](ev::Json&) {
         std::filesystem::copy_file(other, path, std::filesystem::copy_options::overwrite_existing);
       },
       {},
       true},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    // Read before begin, so that the same number after finish shows that each core handle the
    // request took was given back.
    const std::size_t room = m_host.coreHandleRoom();
    // One row overwrites the container, so its bytes are kept and put back at the end of each
    // round. All rows can then share one file.
    const std::string container = readAll(path);
    const std::uint64_t seq = storedPairing().record.auditSeq;
    auto b = begin(path);
    ASSERT_TRUE(b);
    auto a = answer(*b, path, row.tweaks);
    ASSERT_TRUE(a);
    // A copy is spoiled and handed to finish separately, which leaves the rest of the answer as
    // the phone gave it.
    ev::Json release = a->release;
    if (row.spoil) row.spoil(release);
    m_fs.calls.clear();
    EXPECT_EQ(finish(b->requestId, *a, nullptr, &release).errorCode(), "SCR_FILE_APPROVAL");
    expectRequestGone(*b);
    EXPECT_EQ(m_host.coreHandleRoom(), room);
    EXPECT_TRUE(m_fs.only("write").empty());
    EXPECT_EQ(metaFiles(), 0u);
    EXPECT_TRUE(ScrFileOperationsInspector::edits(*m_ops).empty());
    EXPECT_TRUE(m_launcher.opened.empty());
    // A refusal before the checkpoint leaves the stored sequence where it was. One after it must
    // keep the new value, since moving the pin back would let an older checkpoint be accepted
    // again.
    EXPECT_EQ(storedPairing().record.auditSeq, row.checkpointApplied ? a->auditSeq : seq);
    if (row.checkpointApplied) m_host.adoptCheckpoint(*a);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << container;
  }
}

TEST_F(OpenTest, AWrongRequestIdLeavesTheRequestAndTheRightOneStillOpens) {
  const std::string path = protectedFile("keep.txt");
  auto b = begin(path);
  ASSERT_TRUE(b);
  auto a = answer(*b, path);
  ASSERT_TRUE(a);
  // Thirty-two zeros have the form of a request id but do not name the pending request, so the
  // call must fail without ending it.
  EXPECT_EQ(finish(std::string(32, '0'), *a).errorCode(), "SCR_FILE_APPROVAL");
  EXPECT_TRUE(ScrFileOperationsInspector::pending(*m_ops).has_value());
  EXPECT_TRUE(storedRequest().has_value());
  EXPECT_TRUE(sessionAlive(*b));
  // The same answer is used again and works, which shows that the failed call spent neither the
  // nonce nor the request.
  EXPECT_TRUE(finish(b->requestId, *a).isSuccess());
}

TEST_F(OpenTest, ALauncherRefusalKeepsTheCopyAndSessionWithoutAuthorization) {
  // The name's ending matters: the launcher turns a .desktop file down, and by then the copy and
  // its record are already written.
  const std::string path = protectedFile("run.desktop");
  const auto r = open(path);
  EXPECT_EQ(r.errorCode(), "SCR_FILE_APPROVAL");
  const auto& edits = ScrFileOperationsInspector::edits(*m_ops);
  ASSERT_EQ(edits.size(), 1u);
  const EditSession& session = edits.begin()->second;
  // An empty handle and two zero deadlines are how a session looks when it is kept but not armed.
  // The user's copy stays, and a later approval is needed to go on.
  EXPECT_TRUE(session.editHandle.empty());
  EXPECT_EQ(session.tickDeadline, 0u);
  EXPECT_EQ(session.expiresMs, 0u);
  EXPECT_EQ(readAll(copyOf(session.id, "run.desktop")), std::string(7777, 'o'));
  EXPECT_TRUE(std::filesystem::exists(opened() / (session.id + ".meta")));
  EXPECT_TRUE(m_launcher.opened.empty());
  EXPECT_FALSE(storedRequest().has_value());
}

TEST_F(OpenTest, ANewBeginEndsTheEarlierRequestEvenWhenItFails) {
  const std::string path = protectedFile("first.txt");
  auto b = begin(path);
  ASSERT_TRUE(b);
  ASSERT_TRUE(sessionAlive(*b));
  // The new begin fails on a path that does not exist, yet the earlier request is already gone: it
  // is ended before the new one is known to be good.
  EXPECT_EQ(call("beginOpen", {{"protectedPath", (work() / "missing.qela").string()}}).errorCode(),
            "SCR_FILE_REQUEST");
  expectRequestGone(*b);
}

TEST_F(OpenTest, AFreshOpeningThatCouldNotBeRecordedIsRefusedBeforeTheSignature) {
  const std::string path = protectedFile("full.txt");
  // Every case below must fail before signing, so one count taken here and compared at the end
  // covers them all.
  const int signatures = m_host.signatures;

  // 128 sessions in memory.
  auto& edits = ScrFileOperationsInspector::edits(*m_ops);
  for (int i = 0; i < 128; ++i) {
    EditSession s;
    // Fifteen equal letters and one byte that counts up make 16 bytes, which become 32 hex digits.
    // The ids are valid in form and differ from 0 to 127.
    s.id = toHex(stringToBytes(std::string(15, 'e') + static_cast<char>(i)));
    s.account = m_host.account.accountRef;
    edits.emplace(s.id, s);
  }
  EXPECT_EQ(call("beginOpen", {{"protectedPath", path}}).errorCode(), "SCR_FILE_REQUEST");
  // Each case is cleared away before the next, so that only one limit is reached at a time.
  edits.clear();

  // 128 records on disk, none of them readable.
  std::filesystem::create_directories(opened());
  // A record counts toward the limit by its file name, even when its content cannot be read, so
  // the list in memory stays empty while the folder is full.
  for (int i = 0; i < 128; ++i) {
    std::ofstream(opened() /
                  (toHex(stringToBytes(std::string(15, 'm') + static_cast<char>(i))) + ".meta"))
        << "x";
  }
  EXPECT_EQ(call("beginOpen", {{"protectedPath", path}}).errorCode(), "SCR_FILE_REQUEST");
  std::filesystem::remove_all(opened());

  // A copy whose path would pass 4,095 bytes.
  std::filesystem::path deep = m_host.root() / "deep";
  while (deep.string().size() < 3900) deep /= std::string(200, 'd');
  std::filesystem::create_directories(deep);
  ScrFileFolders folders{deep, m_host.root() / "cache", m_host.protectKeyFile()};
  // A second object is needed because the folders are given at construction; it shares the host,
  // the file system and the launcher with the first.
  ScrFileOperations far(&m_host.engine(),
                        ScrFileEnvironment{m_host.clock, m_fs, m_launcher, folders,
                                           testkit::BoundHost::actionPolicy()});
  EXPECT_EQ(call("beginOpen", {{"protectedPath", path}}, &far).errorCode(), "SCR_FILE_REQUEST");

  // Sessions whose entries would take the edit list past its 64 KiB answer.
  for (int i = 0; i < 16; ++i) {
    EditSession s;
    s.id = toHex(stringToBytes(std::string(15, 'l') + static_cast<char>(i)));
    s.account = m_host.account.accountRef;
    s.path = "/" + std::string(4000, 'p');
    s.name = "long.txt";
    s.target = "{}";
    edits.emplace(s.id, s);
  }
  EXPECT_EQ(call("beginOpen", {{"protectedPath", path}}).errorCode(), "SCR_FILE_REQUEST");
  edits.clear();

  EXPECT_EQ(m_host.signatures, signatures);
  EXPECT_FALSE(storedRequest().has_value());
  // With room again, the same file opens.
  EXPECT_TRUE(open(path).isSuccess());
}

TEST_F(OpenTest, AnOpeningIntoADataFolderOnANetworkFileSystemIsRefusedBeforeTheSignature) {
  const std::string path = protectedFile("remote.txt");
  // The data folder, and nothing else, lies on a file system other machines serve.
  const std::string data = std::filesystem::canonical(m_host.dataHome()).string();
  m_fs.network = [data](int fd) {
    auto where = platform::finalPathOf(fd);
    // The slash keeps a sibling whose name merely begins like the data folder from counting as
    // part of it.
    return where && (*where == data || where->starts_with(data + "/"));
  };
  bool signedAction = false;
  // Returning true lets the signature go ahead. The hook only notes that one was asked for, which
  // must not happen until the folder is local.
  m_host.duringSignature = [&signedAction] {
    signedAction = true;
    return true;
  };
  const std::size_t room = m_host.coreHandleRoom();
  m_fs.calls.clear();
  EXPECT_EQ(call("beginOpen", {{"protectedPath", path}}).errorCode(), "SCR_FILE_REQUEST");
  EXPECT_FALSE(signedAction);
  EXPECT_EQ(m_host.coreHandleRoom(), room);
  EXPECT_FALSE(storedRequest().has_value());
  EXPECT_FALSE(ScrFileOperationsInspector::pending(*m_ops).has_value());
  EXPECT_TRUE(m_fs.only("write").empty());
  EXPECT_TRUE(m_fs.only("link").empty());
  // The refusal may come before or after the folder is made, so both are accepted as long as
  // nothing is in it.
  if (std::filesystem::exists(opened())) {
    EXPECT_TRUE(std::filesystem::is_empty(opened()));
  }

  // The same folder on a local file system opens.
  m_fs.network = [](int) { return false; };
  EXPECT_TRUE(open(path).isSuccess());
  // Also shows that the hook does fire, without which the earlier check for no signature would
  // mean little.
  EXPECT_TRUE(signedAction);
}

TEST_F(OpenTest, AFailedResumptionKeepsTheSessionsSaveFieldsOnlyDisarmed) {
  const std::string path = protectedFile("kept.txt");
  const auto first = open(path);
  ASSERT_TRUE(first.isSuccess()) << first.errorCode();
  const std::string editId = str(first.value(), "editId");
  EditSession& session = ScrFileOperationsInspector::edits(*m_ops).at(editId);
  // Sixty-four hex digits, the form of a SHA-256, but not the hash of any content used here, so
  // finding it again proves that it was kept.
  const std::string savedHash(64, 'c');
  session.savedPlainHash = savedHash;
  session.confirmed = true;
  // Puts the two fields on disk as well, because the test checks both the session in memory and
  // the record.
  ASSERT_TRUE(ScrFileOperationsInspector::writeEditMetadata(*m_ops, session));
  // The copy can no longer be started, so the resumption fails once its nonce is spent.
  std::filesystem::permissions(copyOf(editId, "kept.txt"), std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);

  EXPECT_EQ(open(path, editId).errorCode(), "SCR_FILE_APPROVAL");
  // Only the handle and the two deadlines may be cleared by the failure. Losing the saved hash or
  // the confirmation would make the host forget what was already saved.
  const EditSession& kept = ScrFileOperationsInspector::edits(*m_ops).at(editId);
  EXPECT_EQ(kept.savedPlainHash, savedHash);
  EXPECT_TRUE(kept.confirmed);
  EXPECT_TRUE(kept.editHandle.empty());
  EXPECT_EQ(kept.tickDeadline, 0u);
  EXPECT_EQ(kept.expiresMs, 0u);
  auto fresh = operations(testkit::BoundHost::actionPolicy());
  // A new object starts without sessions, so whatever it holds after this call was read from the
  // record.
  ScrFileOperationsInspector::readEditMetadata(*fresh, *m_host.engine().bindingSnapshot());
  const EditSession& onDisk = ScrFileOperationsInspector::edits(*fresh).at(editId);
  EXPECT_EQ(onDisk.savedPlainHash, savedHash);
  EXPECT_TRUE(onDisk.confirmed);
}

// A copy write that fails, before its name appears or after (the folder's fsync once it is
// named), takes its record with it: nothing is left to restore, and nothing counts toward the
// limit of 128 records.
TEST_F(OpenTest, AFailedCopyWriteLeavesNoCopyNoRecordAndNoSessionInANewRun) {
  // The unusual size lets the test pick the copy's write out of the recorded calls as "write
  // 4321", apart from the write of its record.
  const std::string path = protectedFile("stop.txt", 4321);
  m_fs.atPoint = [this](std::string_view point) {
    const auto& c = m_fs.calls;
    // The point itself is the last entry by now, so the write it follows is the one before it.
    if (point == "written" && c.size() >= 2 && c[c.size() - 2] == "write 4321") {
      m_fs.stopAt = "written";
    }
  };
  EXPECT_EQ(open(path).errorCode(), "SCR_FILE_APPROVAL");
  // Both the hook and the stop are removed, so that the second failure comes from the fsync alone.
  m_fs.atPoint = nullptr;
  m_fs.stopAt.clear();
  EXPECT_EQ(metaFiles(), 0u);

  // Fails the fsync that follows the link naming the copy. At that moment the copy is already
  // visible, so it has to be taken away again and not just left unnamed.
  m_faults.failFsyncAfter("link ", "stop.txt");
  EXPECT_EQ(open(path).errorCode(), "SCR_FILE_APPROVAL");
  m_faults.failFsync = nullptr;
  // Makes sure that the fault was really hit, and only once; otherwise the refusal could have had
  // another cause.
  EXPECT_EQ(m_fs.only("fsync failed").size(), 1u);
  EXPECT_EQ(metaFiles(), 0u);
  // The search goes through subfolders because each copy lies in a folder of its own.
  for (const auto& e : std::filesystem::recursive_directory_iterator(opened())) {
    EXPECT_NE(e.path().filename(), "stop.txt");
  }
  EXPECT_TRUE(ScrFileOperationsInspector::edits(*m_ops).empty());

  m_ops.reset();
  ASSERT_TRUE(m_host.restart());
  auto next = operations(testkit::BoundHost::actionPolicy());
  auto snapshot = m_host.engine().bindingSnapshot();
  ASSERT_TRUE(snapshot);
  // Reading the records in a new run shows that nothing on disk brings the failed openings back.
  ScrFileOperationsInspector::readEditMetadata(*next, *snapshot);
  EXPECT_TRUE(ScrFileOperationsInspector::edits(*next).empty());
}

TEST_F(OpenTest, AResumptionAfterARestartReArmsTheEditWithoutRewritingItsCopy) {
  const std::string path = protectedFile("draft.txt");
  const auto first = open(path);
  ASSERT_TRUE(first.isSuccess()) << first.errorCode();
  const std::string editId = str(first.value(), "editId");
  const auto copy = copyOf(editId, "draft.txt");
  // The user's work since the opening.
  std::filesystem::permissions(
      copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    // Different content from the protected file, so a resumption that wrote the copy afresh would
    // be seen at once.
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << "edited by the user";
  }

  m_ops.reset();
  ASSERT_TRUE(m_host.restart());
  auto next = operations(testkit::BoundHost::actionPolicy());
  m_fs.calls.clear();
  const auto resumed = open(path, editId, next.get());
  ASSERT_TRUE(resumed.isSuccess()) << resumed.errorCode();
  EXPECT_EQ(str(resumed.value(), "editId"), editId);
  EXPECT_TRUE(*resumed.value().find("editable")->asBool());
  EXPECT_EQ(readAll(copy), "edited by the user");
  // A copy gets its name through a link, so no link ending in this name means that the file was
  // left alone and not rewritten with equal bytes.
  for (const std::string& c : m_fs.only("link")) EXPECT_FALSE(c.ends_with("draft.txt")) << c;
  // The first opening and the resumption make two starts, and the second must hand over the same
  // copy.
  ASSERT_EQ(m_launcher.opened.size(), 2u);
  EXPECT_EQ(m_launcher.opened[1], std::filesystem::canonical(copy));
  const EditSession& session = ScrFileOperationsInspector::edits(*next).at(editId);
  EXPECT_FALSE(session.editHandle.empty());
  EXPECT_GT(session.expiresMs, 0u);
}

}  // namespace
}  // namespace qela::host
