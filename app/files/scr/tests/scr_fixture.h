/*
 * Builds the surroundings the page's tests run in: a picker that answers from queues, a fixture
 * that owns the file channel and controller, and a second fixture scripted so that one opening
 * succeeds from end to end. Tests replace single replies after SetUp, then drive the controller's
 * coroutines and read its state and the call logs of the host and the service. The controller is
 * built on the client, file channel, witness and timers, so it is created after them and dropped
 * before them. Host and service replies share the constants in the opening namespace, which is why
 * a test can spoil one value and leave the rest consistent.
 */
#pragma once
// The device-key file page's controller against a scripted host and one loopback fake that is
// the service and, under "/witness", the witness.

#include <QByteArray>
#include <QTemporaryDir>
#include <fstream>

#include "ceremony_fixture.h"
#include "qela/app/scr/scr_file_channel.h"
#include "qela/app/scr/scr_file_controller.h"
#include "qela/app/shell/app_lock_suppression.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/manual_timers.h"
#include "scr_screen_tasks.h"

namespace qela::app {

using channels::ChannelBytes;
using channels::ChannelList;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;
using qela::testing::ScriptedReply;

// Expected host arguments built with this compare byte for byte, so a JSON text whose members were
// reordered on the way would not match.
inline ChannelBytes bytesOf(const std::string& s) { return ChannelBytes(s.begin(), s.end()); }


// What the page shows for a host's failed file operation.
inline constexpr const char* kHostText =
    "파일 작업을 완료하지 못했어요. 승인과 복구 목록을 확인해 주세요.";

// Answers each dialog from a queue and can run a hook while a dialog is open.
class ScriptedPicker final : public ui::FilePicker {
 public:
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString title, QStringList,
                                                      QString) override {
    // Recorded before the hook runs, so a hook can tell from titles.size() which dialog is open: 1
    // during the first, 2 during the second.
    titles.push_back(title);
    if (whileOpen) whileOpen();
    // An empty queue answers like a dialog closed without a choice. The hook has already run by
    // then, so it may still add an answer.
    if (files.empty()) co_return std::nullopt;
    QString f = files.front();
    files.erase(files.begin());
    co_return ui::PickedFile{f, f};
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    co_return std::vector<ui::PickedFile>{};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString title, QString start) override {
    titles.push_back(title);
    // Folder dialogs alone fill starts, while titles is shared with pickFile. After one file and
    // one folder dialog, titles has two entries and starts[0] belongs to titles[1].
    starts.push_back(start);
    if (whileOpen) whileOpen();
    if (folders.empty()) co_return std::nullopt;
    QString f = folders.front();
    folders.erase(folders.begin());
    co_return f;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
  std::vector<QString> files;
  std::vector<QString> folders;
  std::vector<QString> titles;
  std::vector<QString> starts;
  std::function<void()> whileOpen;
};

class ScrFixture : public CeremonyFixture {
 protected:
  void SetUp() override {
    // A table that sets up again per row drops what held on to the previous client first.
    m_controller.reset();
    // Lets work queued by the dropped controller run while the channel and the old client still
    // exist.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    m_files.reset();
    CeremonyFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below could use a client, channel or witness that was not made.
    if (HasFatalFailure()) return;
    m_host.script(kScrFileChannel, "cancel", MethodResult::success());
    m_host.script(kScrFileChannel, "listEdits", MethodResult::success(ChannelValue(ChannelList{})));
    m_files = std::make_unique<ScrFileChannel>(*m_channel);
    m_controller = std::make_unique<ScrFileController>(*m_client, *m_files, *m_witness, &m_timers);
  }
  void TearDown() override {
    m_controller.reset();
    // A closed page's cancel is not awaited: let it reach the host while the host is still here.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    CeremonyFixture::TearDown();
  }

  ScrPickers pickers() { return ScrPickers{m_picker, m_suppression, nullptr}; }
  std::size_t fileCalls(const char* method) const {
    return m_host.callsOf(kScrFileChannel, method).size();
  }
  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = m_dir.filePath(QString::fromStdString(name)).toStdString();
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned. Binary mode keeps them free of newline translation.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  QString error() const { return m_controller->errorText().value_or(QStringLiteral("<none>")); }
  QString info() const { return m_controller->infoText().value_or(QStringLiteral("<none>")); }
  // Signs out the way the shell does: the session is gone and the tick raised.
  void signOut() {
    auto p = start(m_client->clearLocalSession());
    ASSERT_TRUE(finish(p));
  }

  QTemporaryDir m_dir;
  ManualTimers m_timers;
  ScriptedPicker m_picker;
  AppLockSuppression m_suppression;
  std::unique_ptr<ScrFileChannel> m_files;
  // Declared last and so destroyed first, ahead of the file channel and the timers it was built
  // with.
  std::unique_ptr<ScrFileController> m_controller;
};

// One opening as the host and the service answer it when all goes well: the host begins and
// finishes, the service registers, stores, approves and consumes, the witness checkpoints.
namespace opening {
inline const std::string kRequestId = "req-1";
inline const std::string kRequestHash(64, 'c');
inline const std::string kCheckpointNonce(43, 'k');
inline const std::string kApprovalNonce(43, 'n');
inline const std::string kQrToken(43, 't');
inline const std::string kSignedAction = R"({"payload_bytes":"cGF5","signature":"c2ln"})";
// Initialised from kRequestId, so it has to stay below it.
inline const std::string kActionsPath = "/v1/security/actions/" + kRequestId;

// The nonce sits inside the encoded payload, so a reader has to decode payload_bytes to find it.
// It is pasted in unescaped: a value with quotes or control characters must arrive already escaped
// as JSON text.
inline std::string approvalReceipt(const std::string& nonce) {
  return R"({"payload_bytes":")" + base64Url(R"({"core":{"approval_nonce":")" + nonce + R"("}})") +
         R"(","signature":"s1"})";
}

// Evidence is pasted in as JSON, not as a quoted string, so it must be a complete value. The reply
// starts with a brace followed directly by its first member, which callers rely on to insert
// another member at index 1.
inline std::string actionReply(const std::string& status, const std::string& evidence = "{}",
                               std::int64_t expires = kNow + 30'000) {
  return R"({"request_id":")" + kRequestId + R"(","request_hash":")" + kRequestHash +
         R"(","status":")" + status + R"(","expires_ms":)" + std::to_string(expires) +
         R"(,"evidence":)" + evidence + "}";
}

inline std::string approvedEvidence(const std::string& nonce = kApprovalNonce) {
  // Receipts in the order the service wrote them, which is not alphabetical.
  return R"({"proof":{"approval":)" + approvalReceipt(nonce) +
         R"(,"release":{"z":1,"box":"b"},"integrity":{"seq":2,"at":1}}})";
}

class ScrOpeningFixture : public ScrFixture {
 protected:
  void SetUp() override {
    ScrFixture::SetUp();
    if (HasFatalFailure()) return;
    m_container = writeFile("plan.docx.qela", "QEL3" + std::string(100, 'x'));
    // The deadline here, kNow + 30'000, equals the default in actionReply, so the host and the
    // service agree on when the request ends.
    m_host.handle(kScrFileChannel, "beginOpen", [this](const ChannelValue&) {
      return MethodResult::success(ChannelMap{{"requestId", kRequestId},
                                              {"requestHash", kRequestHash},
                                              {"signedAction", bytesOf(kSignedAction)},
                                              {"checkpointNonce", kCheckpointNonce},
                                              {"expiresMs", ChannelValue::integer(kNow + 30'000)},
                                              {"target", ChannelMap{{"file_id", "f1"}}}});
    });
    m_host.script(
        kScrFileChannel, "finishOpen",
        MethodResult::success(ChannelMap{{"opened", true},
                                         {"editId", "e1"},
                                         {"name", "plan.docx"},
                                         {"editable", true},
                                         {"expiresMs", ChannelValue::integer(kNow + 1)}}));
    // Inserting at index 1 puts the QR token just after the opening brace, ahead of request_id.
    // The trailing comma in the inserted text keeps the object valid.
    m_service.script(
        "POST", "/v1/security/actions",
        ScriptedReply::json(200, actionReply("WAITING_QR", R"({"action":)" + kSignedAction + "}")
                                     .insert(1, R"("qr_token":")" + kQrToken + R"(",)")));
    m_service.script("PUT", kActionsPath + "/file", ScriptedReply::json(200, R"({"stored":true})"));
    // Approved on the first GET, so a single poll carries the opening to its end. Tests that need
    // another outcome script this path again.
    m_service.script("GET", kActionsPath,
                     ScriptedReply::json(200, actionReply("APPROVED", approvedEvidence())));
    m_service.script("POST", kActionsPath + "/consume",
                     ScriptedReply::json(200, actionReply("CONSUMED")));
    m_service.script("POST", kActionsPath + "/cancel", ScriptedReply::json(200, "{}"));
    m_service.script("POST", "/witness/v1/checkpoints",
                     ScriptedReply::json(200, "checkpoint-receipt"));
  }

  // Reads m_container at the time of the call, so a test that wants another file must set it
  // first.
  void startApproval() {
    run(m_controller->startScrApproval(QString::fromStdString(m_container), std::nullopt));
  }
  void poll() { run(m_controller->pollScrApproval()); }
  std::size_t serviceCancels() const { return m_service.requestCount(kActionsPath + "/cancel"); }
  // The counts cover everything since the logs were last cleared. A test that runs SetUp again has
  // to clear them afterwards, or calls from earlier rows are counted too.
  void expectWithdrawnAtBothEnds() {
    EXPECT_EQ(fileCalls("cancel"), 1u);
    EXPECT_EQ(serviceCancels(), 1u);
    // The host first, the service after.
    EXPECT_FALSE(m_controller->approvalActive());
    EXPECT_FALSE(m_controller->approvalQr().has_value());
    EXPECT_FALSE(m_controller->pollTimerRunning());
    EXPECT_FALSE(m_controller->busy());
    EXPECT_FALSE(m_controller->openedEdit().has_value());
  }

  std::string m_container;
};

}  // namespace opening

}  // namespace qela::app
