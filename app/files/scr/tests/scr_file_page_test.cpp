// The page "SCR 파일" in a navigator against a scripted host: what each tab shows and enables,
// the QR code, the edit cards, and the back action that waits, withdraws or stays.

#include "qela/app/scr/scr_file_page.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "qela/app/ui/navigator.h"
#include "qela/app/ui/qr_widget.h"
#include "scr_fixture.h"

namespace qela::app {
namespace {

using namespace opening;

// The edit id also gives the path, the file id and the name: "applied" becomes /w/applied.qela,
// f-applied and applied.txt. With named false the name key is absent altogether, which is how the
// tests reach the page's substitute title.
ChannelMap card(const std::string& editId, const char* state, bool savePending,
                bool blocked = false, bool changed = false, bool named = true) {
  ChannelMap m{{"editId", editId},
               {"protectedPath", "/w/" + editId + ".qela"},
               {"target", ChannelMap{{"file_id", "f-" + editId}}},
               {"changed", changed},
               {"authorizationExpired", true},
               {"recoveryBlocked", blocked},
               {"savePending", savePending},
               {"saveRecoveryState", state}};
  if (named) m.insert_or_assign("name", editId + ".txt");
  return m;
}

// Adds a navigator and the page to the opening fixture. A test scripts the host and picker first,
// then calls openPage, because the page reads the edit list while it opens. Buttons and labels are
// looked up afresh through the helpers, as the page replaces its widgets when its state or tab
// changes.
class ScrFilePageTest : public ScrOpeningFixture {
 protected:
  void SetUp() override {
    ScrOpeningFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
    // checked here before anything is built on it.
    if (HasFatalFailure()) return;
    m_nav = std::make_unique<ui::Navigator>();
    m_nav->resize(1280, 720);
    // The blank first route counts as a page: pageCount is 1 when the tested page is closed and 2
    // while it is shown.
    m_nav->setFirstRoute(new QWidget);
    m_nav->show();
  }
  void TearDown() override {
    // Pages still in the navigator go with it here; those closed earlier are only queued for
    // deletion.
    m_nav.reset();
    // A closed page is deleted later: before the timers and the host it ran on go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ScrOpeningFixture::TearDown();
  }
  // The navigator takes the page over, and m_page merely watches it. The events run here let the
  // page complete its first layout and its read of the list.
  void openPage() {
    m_page = new ScrFilePage(
        ScrFilePageServices{*m_client, *m_channel, *m_witness, m_picker, m_suppression, &m_timers});
    m_nav->push(m_page);
    QCoreApplication::processEvents();
    settle();
  }
  // One round is not enough, because handling an event can queue further ones.
  void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // A closed page may still await deletion, so a non-null pointer is not enough: it must also
  // still sit in a navigator.
  bool pageShown() const { return m_page && ui::Navigator::of(m_page) != nullptr; }
  // The page's button with this label (an icon glyph may stand before it), or none.
  QPushButton* button(const QString& label, QWidget* within = nullptr) const {
    // Without a container the whole page is searched, and the first match wins. The test on the
    // ending also accepts the tail of a longer label: "다시 확인" would find "목록 다시 확인", so callers
    // pass the full label. Tab chips are left out because they switch tabs and are no actions.
    for (QPushButton* b : (within ? within : m_page.data())->findChildren<QPushButton*>()) {
      if (b->objectName() == QStringLiteral("tabChip")) continue;
      if (b->text() == label || b->text().endsWith(QStringLiteral(" ") + label)) return b;
    }
    return nullptr;
  }
  QStringList actionButtons() const {
    QStringList out;
    for (QPushButton* b : m_page->findChildren<QPushButton*>()) {
      if (b->objectName() != QStringLiteral("tabChip")) out << b->text();
    }
    return out;
  }
  // The order is that of the child widgets, which the card test relies on to find the title first.
  QStringList texts(QWidget* within) const {
    QStringList out;
    for (QLabel* l : within->findChildren<QLabel*>()) out << l->text();
    return out;
  }
  // Needs the full text of one label, not a part of it, and counts hidden labels too.
  bool showsText(const QString& text) const { return texts(m_page).contains(text); }
  std::string errorLine() const {
    auto* l = m_page->findChild<QLabel*>(QStringLiteral("errorText"));
    return l->isVisibleTo(m_page) ? l->text().toStdString() : "<none>";
  }
  ui::QrWidget* qr() const {
    return m_page->findChild<ui::QrWidget*>(QStringLiteral("approvalQr"));
  }
  // click() does nothing on a disabled button, so the state is asserted first; otherwise a test
  // would fail later, at some wait. A failed assertion leaves only this helper, and the calling
  // test runs on.
  void clickThrough(const QString& label) {
    QPushButton* b = button(label);
    ASSERT_NE(b, nullptr) << label.toStdString();
    ASSERT_TRUE(b->isEnabled()) << label.toStdString();
    b->click();
  }
  // Returns at once when no operation has begun, so call it after the click that starts one. The
  // settle afterwards lets the page show the final state.
  void waitIdle() {
    ASSERT_TRUE(QTest::qWaitFor([this] { return !m_page->controller().busy(); }, 10000));
    settle();
  }
  // Needs the open tab, where the page starts. The approval can become active before the operation
  // that created it has ended, hence the second wait: without it the buttons could still be
  // disabled.
  void showQr() {
    m_picker.files = {QString::fromStdString(m_container)};
    clickThrough(QStringLiteral("보호파일 선택"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_page->controller().approvalActive(); }, 10000));
    waitIdle();
  }

  // Owns the pages pushed on it.
  std::unique_ptr<ui::Navigator> m_nav;
  // Becomes null by itself when the page is deleted, which pageShown depends on.
  QPointer<ScrFilePage> m_page;
};

TEST_F(ScrFilePageTest, EachTabShowsItsControlsAndTheListIsReadOnce) {
  openPage();
  EXPECT_EQ(m_page->title(), QStringLiteral("SCR 파일"));
  EXPECT_EQ(m_page->selectedTab(), ScrFilePage::openTab);
  // The list is read on opening although the edit tab is not selected. The same count at the end
  // shows that selecting that tab does not read it again.
  EXPECT_EQ(fileCalls("listEdits"), 1u);
  EXPECT_TRUE(showsText(QStringLiteral("보호파일 열기")));
  ASSERT_NE(button(QStringLiteral("보호파일 선택")), nullptr);
  EXPECT_TRUE(button(QStringLiteral("보호파일 선택"))->isEnabled());
  EXPECT_EQ(button(QStringLiteral("승인 상태 확인")), nullptr);
  EXPECT_EQ(button(QStringLiteral("수정본 저장")), nullptr);
  EXPECT_EQ(qr(), nullptr);

  // The chips are checked by position: open, protect, edits.
  const auto chips = m_page->findChildren<QPushButton*>(QStringLiteral("tabChip"));
  ASSERT_EQ(chips.size(), 3);
  EXPECT_EQ(chips[0]->text(), QStringLiteral("파일 열기"));
  EXPECT_TRUE(chips[0]->isChecked());
  chips[1]->click();
  settle();
  EXPECT_EQ(m_page->selectedTab(), ScrFilePage::protectTab);
  EXPECT_TRUE(chips[1]->isChecked());
  EXPECT_FALSE(chips[0]->isChecked());
  EXPECT_TRUE(button(QStringLiteral("파일 보호하기"))->isEnabled());
  EXPECT_TRUE(button(QStringLiteral("보호파일 등록 다시 확인"))->isEnabled());
  EXPECT_EQ(button(QStringLiteral("등록 다시 시도")), nullptr);
  EXPECT_EQ(button(QStringLiteral("보호파일 선택")), nullptr);

  chips[2]->click();
  settle();
  EXPECT_TRUE(button(QStringLiteral("목록 다시 확인"))->isEnabled());
  EXPECT_TRUE(showsText(QStringLiteral("복구할 수정본이 없습니다.")));
  EXPECT_EQ(fileCalls("listEdits"), 1u);
}

TEST_F(ScrFilePageTest, WithoutValidAccessEveryActionIsDisabledAndTheHostIsNotCalled) {
  signOut();
  // Drops the calls made during setup and sign-out, so that the checks below see only what the
  // page itself does.
  m_host.clearCalls();
  openPage();
  for (ScrFilePage::Tab tab :
       {ScrFilePage::openTab, ScrFilePage::protectTab, ScrFilePage::editsTab}) {
    m_page->selectTab(tab);
    settle();
    // Makes sure the loop below has something to check on each tab; with no buttons it would pass
    // without testing anything.
    const QStringList labels = actionButtons();
    EXPECT_FALSE(labels.isEmpty());
    for (QPushButton* b : m_page->findChildren<QPushButton*>()) {
      if (b->objectName() == QStringLiteral("tabChip")) continue;
      EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
      // Clicking despite the disabled state backs up the checks after the loop: no call on the
      // file channel and no file dialog may result.
      b->click();
    }
    settle();
  }
  EXPECT_TRUE(showsText(QStringLiteral("복구할 수정본이 없습니다.")));
  EXPECT_TRUE(m_page->controller().edits().empty());
  EXPECT_TRUE(m_host.callsOf(kScrFileChannel, "listEdits").empty());
  // Calls on other channels are allowed; only the file channel has to stay silent.
  for (const auto& call : m_host.calls()) EXPECT_NE(call.channel, kScrFileChannel) << call.method;
  EXPECT_TRUE(m_picker.titles.empty());
}

TEST_F(ScrFilePageTest, TheQrShowsTheRequestWithinItsSizeAndSurvivesATabSwitch) {
  openPage();
  showQr();
  ui::QrWidget* code = qr();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->text(), *m_page->controller().approvalQr());
  EXPECT_EQ(code->accessibleName(), QStringLiteral("휴대폰에서 스캔할 파일 승인 QR"));
  // The window is 1280 wide, so the tab offers more than the code needs and the upper limit
  // decides its size.
  EXPECT_EQ(code->width(), ScrFilePage::kMaxQrSide);
  EXPECT_EQ(code->width(), code->height());
  EXPECT_TRUE(showsText(QStringLiteral("휴대폰에서 QR을 스캔하고 파일 열기를 승인해 주세요.")));
  EXPECT_TRUE(showsText(QStringLiteral("승인 요청은 30초 안에 완료해야 합니다.")));
  EXPECT_TRUE(button(QStringLiteral("승인 상태 확인"))->isEnabled());
  EXPECT_TRUE(button(QStringLiteral("승인 취소"))->isEnabled());
  // While a request is active no second file can be chosen.
  EXPECT_FALSE(button(QStringLiteral("보호파일 선택"))->isEnabled());

  m_page->selectTab(ScrFilePage::editsTab);
  settle();
  // The widget goes away with its tab, but the request lives in the controller. That is why the
  // code can be built again with the same text on return.
  EXPECT_EQ(qr(), nullptr);
  m_page->selectTab(ScrFilePage::openTab);
  settle();
  ASSERT_NE(qr(), nullptr);
  EXPECT_EQ(qr()->text(), *m_page->controller().approvalQr());

  // A narrower window gives a smaller side, as wide as the tab offers.
  const auto* viewport = m_page->findChild<QScrollArea*>(QStringLiteral("tabContent"))->viewport();
  m_nav->resize(240, 720);
  settle();
  // The 40 pixels are the part of the viewport's width that the code may not use: a viewport 240
  // wide offers 200. The assertion after it makes sure the window is narrow enough to leave the
  // upper limit, and the lower limit still applies through max.
  const int offered = viewport->width() - 40;
  ASSERT_LT(offered, ScrFilePage::kMaxQrSide);
  EXPECT_EQ(qr()->width(), std::max(offered, ScrFilePage::kMinQrSide));
  EXPECT_EQ(qr()->width(), m_page->qrSide());
}

TEST_F(ScrFilePageTest, BackWhileTheQrShowsWithdrawsTheRequestAndCloses) {
  openPage();
  showQr();
  m_nav->back(m_page);
  ASSERT_TRUE(QTest::qWaitFor([this] { return !pageShown(); }, 10000));
  // A withdrawal has two halves, one at the host and one at the service, and each must happen
  // exactly once.
  EXPECT_EQ(fileCalls("cancel"), 1u);
  EXPECT_EQ(serviceCancels(), 1u);
  EXPECT_EQ(m_nav->pageCount(), 1);
}

TEST_F(ScrFilePageTest, AClosedPageCancelsItsRequestOnceAndPollsNoMore) {
  openPage();
  showQr();
  // Proves that polling was really running before the close; otherwise the silence checked below
  // would mean nothing.
  ASSERT_EQ(m_timers.activeCount(ScrFileController::kPollInterval), 1);
  // Removes the page without going through its back action, so the one cancel call comes from the
  // closing itself.
  m_nav->popToFirst();
  settle();
  EXPECT_EQ(fileCalls("cancel"), 1u);
  // Fires the timers by hand after the close. A poll that was still registered would now show up
  // as a request to the service or as a finishOpen.
  m_timers.fire();
  settle();
  EXPECT_EQ(m_service.requestCount(kActionsPath), 0u);
  EXPECT_EQ(fileCalls("finishOpen"), 0u);
}

TEST_F(ScrFilePageTest, AFailedCancelOnBackKeepsThePageWithItsError) {
  openPage();
  showQr();
  // Scripted only after the QR code is shown, so that just the withdrawal on back fails.
  m_host.script(kScrFileChannel, "cancel", MethodResult::notImplemented());
  m_nav->back(m_page);
  ASSERT_TRUE(
      QTest::qWaitFor([this] { return m_page->controller().errorText().has_value(); }, 10000));
  settle();
  ASSERT_TRUE(pageShown());
  EXPECT_EQ(errorLine(), "승인 요청을 정리하지 못했습니다. 다시 확인해 주세요.");
  EXPECT_EQ(m_nav->pageCount(), 2);
  // The host is asked first, and after its failure the service is not told to cancel. The request
  // therefore stays whole, and the user can try again.
  EXPECT_EQ(serviceCancels(), 0u);
}

TEST_F(ScrFilePageTest, BackDuringAnOperationKeepsThePageWithTheNote) {
  openPage();
  // The insert at position 1 puts the token right behind the opening brace: {"a":1} would become
  // {"qr_token":"...","a":1}. The comma at the end of the inserted text keeps the JSON valid.
  ScriptedReply slow =
      ScriptedReply::json(200, actionReply("WAITING_QR", R"({"action":)" + kSignedAction + "}")
                                   .insert(1, R"("qr_token":")" + kQrToken + R"(",)"));
  // Holds the answer back for 800 ms, so that the operation is still running when back is pressed.
  slow.headerDelay = std::chrono::milliseconds(800);
  m_service.script("POST", "/v1/security/actions", slow);
  m_picker.files = {QString::fromStdString(m_container)};
  clickThrough(QStringLiteral("보호파일 선택"));
  ASSERT_TRUE(QTest::qWaitFor([this] { return m_page->controller().busy(); }, 5000));
  settle();
  EXPECT_FALSE(m_page->findChild<QWidget*>(QStringLiteral("busyProgress"))->isHidden());
  m_nav->back(m_page);
  settle();
  EXPECT_TRUE(pageShown());
  EXPECT_EQ(m_nav->snackBarText(), QStringLiteral("작업이 끝나면 다시 뒤로 가 주세요."));
  // Back neither withdraws nor interrupts here. The operation then runs to its end, and the
  // approval it was creating is active afterwards.
  EXPECT_EQ(fileCalls("cancel"), 0u);
  waitIdle();
  EXPECT_TRUE(m_page->findChild<QWidget*>(QStringLiteral("busyProgress"))->isHidden());
  EXPECT_TRUE(m_page->controller().approvalActive());
}

TEST_F(ScrFilePageTest, AnOpenedFileWithoutANameAndAKeptSaveShowTheirControls) {
  // Leaves out the name on purpose: the page must then show its general sentence in place of one
  // with the file's name.
  m_host.script(kScrFileChannel, "finishOpen",
                MethodResult::success(ChannelMap{{"opened", true},
                                                 {"editId", "e1"},
                                                 {"editable", true},
                                                 {"expiresMs", ChannelValue::integer(kNow + 1)}}));
  openPage();
  showQr();
  // Asks for the status by button, without firing the poll timer.
  clickThrough(QStringLiteral("승인 상태 확인"));
  ASSERT_TRUE(
      QTest::qWaitFor([this] { return m_page->controller().openedEdit().has_value(); }, 10000));
  waitIdle();
  EXPECT_TRUE(showsText(QStringLiteral("파일을 열었어요.")));
  EXPECT_EQ(qr(), nullptr);
  EXPECT_TRUE(button(QStringLiteral("수정본 저장"))->isEnabled());
  EXPECT_TRUE(button(QStringLiteral("파일 닫기"))->isEnabled());
  EXPECT_EQ(button(QStringLiteral("등록 다시 시도")), nullptr);

  // Both targets name the same file and differ only in the digest, as before and after a save. The
  // service's successful reply further down repeats the digest of the second.
  const ChannelMap source{{"file_id", "f1"}, {"file_sha256", std::string(64, '1')}};
  const ChannelMap next{{"file_id", "f1"}, {"file_sha256", std::string(64, '2')}};
  m_host.script(kScrFileChannel, "editStatus",
                MethodResult::success(ChannelMap{
                    {"changed", true}, {"authorizationExpired", false}, {"savePending", false}}));
  m_host.script(kScrFileChannel, "saveEdit",
                MethodResult::success(ChannelMap{{"protectedPath", "/w/p.qela"},
                                                 {"target", next},
                                                 {"header", ChannelMap{}},
                                                 {"manifest", ChannelMap{}},
                                                 {"candidatePath", "/w/c"},
                                                 {"backupPath", "/w/b"},
                                                 {"sourceTarget", source},
                                                 {"requestId", kRequestId}}));
  // Needed only for the retry, since the first registration is refused before the save can be
  // confirmed.
  m_host.script(kScrFileChannel, "confirmSave",
                MethodResult::success(ChannelMap{{"confirmed", true}}));
  // The replies are given in order: the first registration meets the 409 and the second succeeds
  // with the saved target.
  m_service.script("POST", "/v1/security/files",
                   {ScriptedReply::json(409, R"({"code":"DOWN","message":"서비스 점검 중"})"),
                    ScriptedReply::json(200, R"({"target":{"file_id":"f1","file_sha256":")" +
                                                 std::string(64, '2') + R"("}})")});
  clickThrough(QStringLiteral("수정본 저장"));
  waitIdle();
  EXPECT_EQ(errorLine(), "서비스 점검 중");
  EXPECT_TRUE(showsText(
      QStringLiteral("서버 등록을 마치지 못했습니다. 수정본과 이전 보호파일은 보존됩니다.")));
  clickThrough(QStringLiteral("등록 다시 시도"));
  waitIdle();
  EXPECT_EQ(errorLine(), "<none>");
  EXPECT_TRUE(showsText(QStringLiteral("수정본을 저장했어요.")));
  EXPECT_EQ(button(QStringLiteral("등록 다시 시도")), nullptr);
  // Collects what was sent to the registration path. Equal bodies show that the retry repeats the
  // kept registration unchanged and does not build a new one.
  std::vector<std::string> bodies;
  for (const auto& r : m_service.requests()) {
    if (r.path == "/v1/security/files") bodies.push_back(r.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
}

TEST_F(ScrFilePageTest, EachEditCardOffersWhatItsSaveStateAllows) {
  ChannelMap preApply = card("preapply", "PRE_APPLY", true, false, true);
  // This card is reopened at the end of the test, so it needs the fixture's container in place of
  // the made-up path under /w.
  preApply.insert_or_assign("protectedPath", m_container);
  m_host.script(
      kScrFileChannel, "listEdits",
      MethodResult::success(ChannelValue(ChannelList{
          card("applied", "APPLIED", true), preApply, card("blocked", "BLOCKED", true, true),
          card("plain", "NONE", false, false, false, false)})));
  openPage();
  m_page->selectTab(ScrFilePage::editsTab);
  settle();
  const auto cards = m_page->findChildren<QWidget*>(QStringLiteral("editCard"));
  ASSERT_EQ(cards.size(), 4);
  EXPECT_FALSE(showsText(QStringLiteral("복구할 수정본이 없습니다.")));

  // The expected look of one card. The field recovery covers two buttons that appear together or
  // not at all, and notes has to match in full and in order.
  struct Expect {
    const char* name;
    bool reopenEnabled;
    bool recovery;
    std::vector<const char*> notes;
  };
  // The rows follow the order of the scripted list. An applied save can only be registered or
  // approved again for its target, an unapplied one can be reopened, and a blocked one offers
  // neither. The last card came without a name and shows the general title.
  const Expect rows[] = {
      {"applied.txt", false, true, {"열기 권한이 만료되었습니다."}},
      {"preapply.txt",
       true,
       false,
       {"저장되지 않은 수정본이 있습니다.", "열기 권한이 만료되었습니다.",
        "파일 교체가 끝나지 않았습니다. 다시 승인하고 수정본을 저장해 주세요."}},
      {"blocked.txt",
       false,
       false,
       {"열기 권한이 만료되었습니다.",
        "원래 보호파일이 없거나 바뀌었습니다. 원본을 복원한 뒤 목록을 다시 확인해 주세요. "
        "수정본은 보존됩니다."}},
      {"보호파일", true, false, {"열기 권한이 만료되었습니다."}},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(rows[i].name);
    // The first label is the title. Once it is taken off, the rest must equal the notes exactly,
    // so a surplus note fails as well as a missing one.
    QStringList shown = texts(cards[i]);
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.takeFirst(), QString::fromUtf8(rows[i].name));
    QStringList notes;
    for (const char* n : rows[i].notes) notes << QString::fromUtf8(n);
    EXPECT_EQ(shown, notes);
    // Searched within the card, because each card has a button with this label.
    QPushButton* reopen = button(QStringLiteral("다시 승인하고 열기"), cards[i]);
    ASSERT_NE(reopen, nullptr);
    EXPECT_EQ(reopen->isEnabled(), rows[i].reopenEnabled);
    QPushButton* kept = button(QStringLiteral("보관한 저장 결과 등록"), cards[i]);
    QPushButton* reapprove = button(QStringLiteral("원래 저장 대상 다시 승인"), cards[i]);
    EXPECT_EQ(kept != nullptr, rows[i].recovery);
    EXPECT_EQ(reapprove != nullptr, rows[i].recovery);
    if (rows[i].recovery) {
      EXPECT_TRUE(kept->isEnabled());
      EXPECT_TRUE(reapprove->isEnabled());
    }
  }

  // The buttons of a card share a line while it is wide enough and wrap when it is not.
  QPushButton* first = button(QStringLiteral("다시 승인하고 열기"), cards[0]);
  // The applied card is used because it has all three buttons. At full width the first and last
  // share a top edge; at 380 the last must start below the bottom of the first and still end
  // within the card.
  QPushButton* last = button(QStringLiteral("원래 저장 대상 다시 승인"), cards[0]);
  EXPECT_EQ(last->geometry().top(), first->geometry().top());
  m_nav->resize(380, 720);
  settle();
  EXPECT_GT(last->geometry().top(), first->geometry().bottom());
  EXPECT_LE(last->geometry().right(), cards[0]->width());
  m_nav->resize(1280, 720);
  settle();

  // Reopening a card starts the approval of its file for its edit.
  button(QStringLiteral("다시 승인하고 열기"), cards[1])->click();
  ASSERT_TRUE(QTest::qWaitFor([this] { return m_page->controller().approvalActive(); }, 10000));
  waitIdle();
  // The card must pass on both its edit id and its own path. With the id missing, the host could
  // not tie the new approval to the kept edit.
  const auto begun = m_host.callsOf(kScrFileChannel, "beginOpen");
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(*begun[0].arguments.asMap()->at("resumeEditId").asString(), "preapply");
  EXPECT_EQ(*begun[0].arguments.asMap()->at("protectedPath").asString(), m_container);
}

}  // namespace
}  // namespace qela::app
