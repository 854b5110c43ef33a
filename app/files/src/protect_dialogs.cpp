/*
 * Builds the two cards of protecting files, one that asks before a batch and one that reports
 * after it, with a coroutine for each that shows the card and waits for it to close. The
 * confirmation hands its answer back through the navigator as a QVariantMap, which its coroutine
 * turns into a ProtectChoice; an answer of another type means the user did not agree. The result
 * card takes over the results and offers buttons that open file locations, with failures shown on
 * its own error line. Both cards fill their long lists through one paging helper, which needs a
 * stretch already in the column.
 */
#include "qela/app/files/protect_dialogs.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantMap>
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>

#include "protect_log.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"

namespace qela::app {
namespace {

constexpr int kConfirmWidth = 420;
constexpr int kResultWidth = 440;
constexpr int kNamesMaxHeight = 160;
// Many results scroll inside the dialog, which stays inside the window.
constexpr int kEntriesMaxHeight = 320;

// The style is bound to the object name, so the white background and round corners reach the card
// alone and not the labels and buttons inside it. Each card therefore needs a name of its own.
void styleCard(QFrame* card, const char* objectName, int width) {
  card->setObjectName(QString::fromLatin1(objectName));
  card->setStyleSheet(QStringLiteral("#%1 { background: #FFFFFF; border-radius: 18px; }")
                          .arg(QString::fromLatin1(objectName)));
  card->setFixedWidth(width);
}

QLabel* plainLabel(const QString& text, QWidget* parent, const QString& style = {}) {
  auto* label = new QLabel(text, parent);
  // File names and messages are shown as they are. QLabel's default would guess at rich text, and
  // a name containing tags would then be rendered as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (!style.isEmpty()) label->setStyleSheet(style);
  return label;
}

QLabel* titleLabel(const QString& text, QWidget* parent) {
  return plainLabel(text, parent, QStringLiteral("font-size: 18px; font-weight: bold;"));
}

// Fills `column`, before its closing stretch, a page of rows at a time: the first page now and
// the next each time `scroll` nears its end. A folder of thousands of files would otherwise keep
// the event loop for seconds while a dialog makes every row's widgets.
void fillAsScrolled(QScrollArea* scroll, QVBoxLayout* column, std::size_t count,
                    std::function<QWidget*(std::size_t)> makeRow) {
  // The count is shared because the closure is copied into the scroll bar's connection: the first
  // call and the later ones must continue from the same row.
  auto made = std::make_shared<std::size_t>(0);
  auto addPage = [column, count, made, makeRow = std::move(makeRow)] {
    const std::size_t end = std::min(count, *made + kRowsPerPage);
    // Inserting at count() - 1 keeps the stretch last and the rows in order. In a column without a
    // stretch, rows 0, 1, 2 would come out as 1, 2, 0, since the first is appended and each later
    // one goes in before the last item. Once `made` reaches `count` the loop does nothing, so
    // further scrolling is harmless.
    for (; *made < end; ++*made) column->insertWidget(column->count() - 1, makeRow(*made));
  };
  addPage();
  QScrollBar* bar = scroll->verticalScrollBar();
  // `scroll` is the context object, so the connection, with the column and row maker it holds,
  // ends with the scroll area.
  QObject::connect(bar, &QScrollBar::valueChanged, scroll, [bar, addPage](int value) {
    // The next page is made one viewport before the end: with a maximum of 1000 and a page step of
    // 160, from 840 on. The maximum is read anew each time because every added page raises it.
    if (value >= bar->maximum() - bar->pageStep()) addPage();
  });
}

QString secondaryStyle() {
  return QStringLiteral("color: %1;").arg(ui::secondaryTextColor().name());
}

// The last component of a folder, or the whole path when it has none ("/").
QString folderDisplayName(const QString& folder) {
  // fileName() is also empty for a path that ends in a slash, so "/a/b" shows as "b" but "/a/b/"
  // shows whole.
  const QString last = QFileInfo(folder).fileName();
  return last.isEmpty() ? folder : last;
}

QString confirmTitle(qsizetype count) {
  return count == 1 ? QStringLiteral("이 파일을 보호할까요?")
                    : QString::number(count) + QStringLiteral("개 파일을 보호할까요?");
}

// Files without a container do not affect the claim about originals: with two deleted originals
// and one failed file the title says deleted, while a single made file whose original remains
// turns it to "still there". An empty list reads as a failure.
QString resultTitle(const std::vector<ProtectResult>& results) {
  bool anyMade = false;
  bool allDeleted = true;
  for (const ProtectResult& r : results) {
    if (!r.protectedPath) continue;
    anyMade = true;
    if (r.originalState != OriginalState::deleted) allDeleted = false;
  }
  if (!anyMade) return QStringLiteral("파일을 보호하지 못했습니다. 원본은 그대로 남아 있습니다.");
  return allDeleted ? QStringLiteral("보호파일을 만들었습니다. 원본은 삭제했습니다.")
                    : QStringLiteral("보호파일을 만들었습니다. 원본은 아직 남아 있습니다.");
}

QString originalLabel(OriginalState state) {
  switch (state) {
    case OriginalState::kept:
      return QStringLiteral("원본: 남아 있음");
    case OriginalState::deleted:
      return QStringLiteral("원본: 삭제함");
    case OriginalState::deleteFailed:
      return QStringLiteral("원본: 삭제하지 못해 남아 있음");
  }
  // Reached only by a value that matches none of the cases; the entry then shows no text for the
  // original.
  return {};
}

}  // namespace

// --- ProtectConfirmDialog -------------------------------------------------------------------

ProtectConfirmDialog::ProtectConfirmDialog(ui::FilePicker& files, const QStringList& names,
                                           bool folderMode, std::optional<QString> outputFolder,
                                           QWidget* parent)
    : QFrame(parent),
      m_files(files),
      m_title(confirmTitle(names.size())),
      m_outputFolder(folderMode ? std::nullopt : std::move(outputFolder)) {
  styleCard(this, "protectConfirmDialog", kConfirmWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  column->addWidget(titleLabel(m_title, this));

  // The names stand in a light framed box of their own, with room inside its edge.
  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("sourceNamesContent"));
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(12, 8, 12, 8);
  listColumn->setSpacing(4);
  // The stretch goes in before any row, as fillAsScrolled inserts in front of it; it also keeps a
  // short list at the top.
  listColumn->addStretch(1);
  auto* scroll = new QScrollArea(this);
  fillAsScrolled(
      scroll, listColumn, static_cast<std::size_t>(names.size()),
      [list, names](std::size_t i) { return plainLabel(names[static_cast<qsizetype>(i)], list); });
  scroll->setObjectName(QStringLiteral("sourceNames"));
  scroll->setStyleSheet(
      QStringLiteral("#sourceNames { background: #F7F6F2; border: 1px solid #E6E4DE; "
                     "border-radius: 10px; } #sourceNamesContent { background: transparent; }"));
  // The viewport must not paint a background of its own, or it would cover the box colour set on
  // the scroll area.
  scroll->viewport()->setAutoFillBackground(false);
  ui::styleScrollBars(scroll);
  // The scroll area takes ownership of `list`, which was made without a parent.
  scroll->setWidget(list);
  // The content follows the viewport's width, so long names wrap; with the horizontal bar off,
  // anything wider could not be reached.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMaximumHeight(kNamesMaxHeight);
  column->addWidget(scroll);

  // In folder mode each container is written beside its source, so there is no folder to show or
  // change, and m_outputFolder was left empty above.
  if (folderMode) {
    column->addWidget(plainLabel(QStringLiteral("암호화한 .qela 파일을 원본 옆에 저장합니다.\n다시 "
                                                "열려면 휴대폰 승인이 필요합니다."),
                                 this));
  } else {
    column->addWidget(plainLabel(QStringLiteral("다시 열려면 휴대폰 승인이 필요합니다."), this));
    column->addWidget(plainLabel(QStringLiteral("저장 폴더"), this, secondaryStyle()));
    auto* row = new QWidget(this);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    m_folderLabel = plainLabel(QString(), row, QStringLiteral("font-weight: bold;"));
    m_folderLabel->setObjectName(QStringLiteral("outputFolder"));
    rowLayout->addWidget(m_folderLabel, 1);
    QPushButton* change = ui::cardButton(QStringLiteral("변경"), false, row);
    change->setObjectName(QStringLiteral("changeFolderButton"));
    connect(change, &QPushButton::clicked, this, [this] { changeOutputFolder(); });
    rowLayout->addWidget(change);
    column->addWidget(row);
    showOutputFolder();
  }

  m_deleteLine = plainLabel(QString(), this);
  m_deleteLine->setObjectName(QStringLiteral("deleteChoiceLine"));
  column->addWidget(m_deleteLine);

  m_optionsToggle = ui::cardButton(QString(), false, this);
  m_optionsToggle->setObjectName(QStringLiteral("originalOptionsToggle"));
  connect(m_optionsToggle, &QPushButton::clicked, this, [this] { toggleOriginalOptions(); });
  column->addWidget(m_optionsToggle, 0, Qt::AlignLeft);

  m_options = new QWidget(this);
  auto* options = new QVBoxLayout(m_options);
  options->setContentsMargins(8, 0, 0, 0);
  options->setSpacing(2);
  m_deleteBox = ui::checkBox(QStringLiteral("보호 후 원본 파일 삭제"), m_options);
  m_deleteBox->setObjectName(QStringLiteral("deleteSourceBox"));
  // toggled also fires when setDeleteSource changes the box from code, so the line above the
  // options follows either way.
  connect(m_deleteBox, &QCheckBox::toggled, this, [this] { showDeleteChoice(); });
  options->addWidget(m_deleteBox);
  options->addWidget(plainLabel(QStringLiteral("선택하면 .qela 보호 파일만 남깁니다."), m_options,
                                secondaryStyle()));
  m_options->setVisible(false);
  column->addWidget(m_options);

  if (names.size() > 1) {
    column->addWidget(plainLabel(QStringLiteral("파일마다 따로 보호되며, 열 때도 각각 승인합니다."),
                                 this, secondaryStyle()));
  }

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 6, 0, 0);
  buttons->addStretch(1);
  QPushButton* cancel = ui::cardButton(QStringLiteral("취소"), false, this);
  // The answer is a bool, not a map, which showProtectConfirmDialog reads as no choice made.
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this, false);
  });
  buttons->addWidget(cancel);
  QPushButton* protect = ui::cardButton(QStringLiteral("보호하기"), true, this);
  protect->setDefault(true);
  connect(protect, &QPushButton::clicked, this, [this] {
    // The keys must match those showProtectConfirmDialog looks up. The box is read at the click,
    // so its last state counts.
    QVariantMap choice{{QStringLiteral("deleteSource"), deleteSource()}};
    // Without a folder the key is left out altogether, which later means saving beside each
    // source.
    if (m_outputFolder) choice.insert(QStringLiteral("outputFolder"), *m_outputFolder);
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this, choice);
  });
  buttons->addWidget(protect);
  column->addLayout(buttons);
  // Comes last because it reads the box and the options' visibility and writes to the line and the
  // toggle, which must all exist.
  showDeleteChoice();
}

bool ProtectConfirmDialog::deleteSource() const { return m_deleteBox->isChecked(); }

void ProtectConfirmDialog::toggleOriginalOptions() {
  // isVisibleTo asks whether the options would show if the dialog did. isVisible would be false
  // whenever the dialog itself is not on screen, and the toggle would then go wrong.
  m_options->setVisible(!m_options->isVisibleTo(this));
  showDeleteChoice();
}

void ProtectConfirmDialog::setDeleteSource(bool on) { m_deleteBox->setChecked(on); }

void ProtectConfirmDialog::changeOutputFolder() {
  // pickOutputFolder dereferences m_outputFolder, so one must be set; m_picking keeps a second
  // click from opening another chooser while the first is open.
  if (!m_outputFolder || m_picking) return;
  detach(pickOutputFolder(), "output folder choice");
}

ui::ScreenTask<> ProtectConfirmDialog::pickOutputFolder() {
  m_picking = true;
  const QString start = *m_outputFolder;
  const std::optional<QString> chosen = co_await m_files.pickFolder(
      this, QStringLiteral("보호파일(.qela)을 저장할 폴더 선택"), start);
  // Cleared before the test for a cancelled choice, so the button works again after a cancel; the
  // earlier folder then stays.
  m_picking = false;
  if (!chosen) co_return;
  m_outputFolder = *chosen;
  showOutputFolder();
}

void ProtectConfirmDialog::showOutputFolder() {
  if (m_folderLabel == nullptr || !m_outputFolder) return;
  // The label has room for the folder's own name only, so the tooltip carries the full path.
  m_folderLabel->setText(folderDisplayName(*m_outputFolder));
  m_folderLabel->setToolTip(*m_outputFolder);
}

// Run after every change of the box or of the options' visibility, since both texts are derived
// from that state and nothing else updates them.
void ProtectConfirmDialog::showDeleteChoice() {
  m_deleteLine->setText(deleteSource() ? QStringLiteral("보호가 완료되면 원본 파일을 삭제합니다.")
                                       : QStringLiteral("원본 파일은 그대로 유지됩니다."));
  // The expand-more and expand-less marks beside the label.
  m_optionsToggle->setText(QStringLiteral("원본 파일 처리(선택) ") + (m_options->isVisibleTo(this)
                                                                          ? QStringLiteral("▲")
                                                                          : QStringLiteral("▼")));
}

QCoro::Task<std::optional<ProtectChoice>> showProtectConfirmDialog(
    ui::Navigator& navigator, ui::FilePicker& files, QStringList names, bool folderMode,
    std::optional<QString> outputFolder) {
  auto* card = new ProtectConfirmDialog(files, names, folderMode, std::move(outputFolder));
  const QVariant answer = co_await navigator.showDialog(card);
  // Only the protect button answers with a map; a cancel gives false, and either that or an empty
  // answer ends here.
  if (answer.typeId() != QMetaType::QVariantMap) co_return std::nullopt;
  const QVariantMap map = answer.toMap();
  ProtectChoice choice;
  choice.deleteSource = map.value(QStringLiteral("deleteSource")).toBool();
  // The key is tested first because a missing one would read as an empty string, and the optional
  // would then hold a path instead of being unset. Only an unset folder makes writeContainer save
  // beside the source.
  if (map.contains(QStringLiteral("outputFolder"))) {
    choice.outputFolder = map.value(QStringLiteral("outputFolder")).toString();
  }
  co_return choice;
}

// --- ProtectResultDialog --------------------------------------------------------------------

QWidget* ProtectResultDialog::resultEntry(const ProtectResult& r, QWidget* parent) {
  auto* entry = new QWidget(parent);
  entry->setObjectName(QStringLiteral("resultEntry"));
  auto* lines = new QVBoxLayout(entry);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(2);
  lines->addWidget(plainLabel(r.name, entry, QStringLiteral("font-weight: bold;")));
  // Container and original are told separately, as in "보호파일: 만듦 · 원본: 남아 있음", since a made
  // container says nothing about whether the source was removed.
  lines->addWidget(plainLabel((r.protectedPath ? QStringLiteral("보호파일: 만듦")
                                               : QStringLiteral("보호파일: 만들지 못함")) +
                                  QStringLiteral(" · ") + originalLabel(r.originalState),
                              entry, secondaryStyle()));
  if (r.message) lines->addWidget(plainLabel(*r.message, entry));
  auto* row = new QWidget(entry);
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  // The row must have its layout by now, as addRevealButtons looks it up. The stretch follows,
  // which holds the buttons to the left.
  addRevealButtons(row, r);
  rowLayout->addStretch(1);
  lines->addWidget(row);
  return entry;
}

ProtectResultDialog::ProtectResultDialog(std::vector<ProtectResult> results, RevealRoutes reveal,
                                         QWidget* parent)
    : QFrame(parent), m_reveal(std::move(reveal)), m_title(resultTitle(results)) {
  styleCard(this, "protectResultDialog", kResultWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  column->addWidget(titleLabel(m_title, this));

  qsizetype made = 0;
  for (const ProtectResult& r : results) made += r.protectedPath ? 1 : 0;
  if (made > 0) {
    column->addWidget(
        plainLabel(QStringLiteral("보내실 때는 이름 끝에 .qela가 붙은 파일을 선택하세요."), this));
  }

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 6, 0, 0);
  buttons->addStretch(1);
  auto* dialogButtons = new QWidget(this);
  // The layout is set on a widget at once so that addRevealButtons can find it through the row;
  // the widget itself joins the column at the end, below the error line.
  dialogButtons->setLayout(buttons);

  const qsizetype total = static_cast<qsizetype>(results.size());
  // A single result needs no list: its message stands on the card and its reveal buttons go beside
  // the closing button.
  if (total == 1) {
    if (results.front().message) column->addWidget(plainLabel(*results.front().message, this));
    addRevealButtons(dialogButtons, results.front());
  } else {
    QString summary = QString::number(total) + QStringLiteral("개 중 ") + QString::number(made) +
                      QStringLiteral("개 보호파일을 만들었습니다.");
    // With 5 results and 3 containers made, the summary says 3 of 5 were made and adds that the
    // other 2 kept their originals.
    if (made < total) {
      summary += QStringLiteral(" 보호하지 못한 ") + QString::number(total - made) +
                 QStringLiteral("개는 원본을 그대로 두었습니다.");
    }
    column->addWidget(plainLabel(summary, this));

    auto* entries = new QWidget;
    auto* entryColumn = new QVBoxLayout(entries);
    entryColumn->setContentsMargins(0, 0, 0, 0);
    entryColumn->setSpacing(10);
    entryColumn->addStretch(1);
    auto* scroll = new QScrollArea(this);
    // Rows are made long after the constructor returns, so the row maker shares ownership of the
    // results. `results` is empty from here on; the title and counts were taken from it earlier.
    auto shared = std::make_shared<const std::vector<ProtectResult>>(std::move(results));
    fillAsScrolled(scroll, entryColumn, shared->size(), [this, entries, shared](std::size_t i) {
      return resultEntry((*shared)[i], entries);
    });
    scroll->setObjectName(QStringLiteral("resultEntries"));
    // The entries stand on the card itself; only the names of the confirmation sit in a box.
    entries->setObjectName(QStringLiteral("resultEntriesContent"));
    scroll->setStyleSheet(QStringLiteral(
        "#resultEntries, #resultEntries > QWidget, #resultEntriesContent { background: "
        "transparent; }"));
    ui::styleScrollBars(scroll);
    scroll->setWidget(entries);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumHeight(kEntriesMaxHeight);
    column->addWidget(scroll);
  }

  m_error = plainLabel(QString(), this, QStringLiteral("color: %1;").arg(ui::errorColor().name()));
  m_error->setObjectName(QStringLiteral("revealError"));
  // Lets the user copy the path out of the message.
  m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_error->setVisible(false);
  column->addWidget(m_error);

  QPushButton* ok = ui::cardButton(QStringLiteral("확인"), true, dialogButtons);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, [this] {
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this);
  });
  buttons->addWidget(ok);
  column->addWidget(dialogButtons);
}

void ProtectResultDialog::addRevealButtons(QWidget* row, const ProtectResult& result) {
  auto* layout = row->layout();
  // Each button depends on its own condition, so a file whose original could not be deleted gets
  // both, and one that failed gets only the source's. The paths are captured by value because
  // `result` is only borrowed for this call.
  if (result.protectedPath) {
    QPushButton* button = ui::cardButton(QStringLiteral("보호파일 확인"), false, row);
    button->setObjectName(QStringLiteral("revealProtectedButton"));
    connect(button, &QPushButton::clicked, this,
            [this, path = *result.protectedPath] { reveal(path); });
    layout->addWidget(button);
  }
  if (result.originalState != OriginalState::deleted) {
    QPushButton* button = ui::cardButton(QStringLiteral("원본 위치 보기"), false, row);
    button->setObjectName(QStringLiteral("revealSourceButton"));
    connect(button, &QPushButton::clicked, this,
            [this, path = result.sourcePath] { reveal(path); });
    layout->addWidget(button);
  }
}

QString ProtectResultDialog::errorLine() const {
  // Text counts only while the line is shown; isVisibleTo gives the right answer even when the
  // dialog is not on screen.
  return m_error->isVisibleTo(this) ? m_error->text() : QString();
}

void ProtectResultDialog::reveal(const QString& path) { detach(revealPath(path), "reveal"); }

// The path is taken by value: the coroutine may outlast the string its caller passed by reference.
ui::ScreenTask<> ProtectResultDialog::revealPath(QString path) {
  std::exception_ptr failure;
  try {
    // Called in a statement of its own, so the temporaries of the call are gone before the wait
    // begins, as with `writing` in protectFile.
    QCoro::Task<> revealing = revealInExplorer(path, m_reveal);
    co_await std::move(revealing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // A reveal that succeeds removes the message of an earlier one that failed.
    m_error->clear();
    m_error->setVisible(false);
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    qCDebug(lcProtect) << "reveal failed: " << e.what();
  } catch (...) {
    qCDebug(lcProtect) << "reveal failed";
  }
  // The path is part of the message so the user can still go there by hand.
  m_error->setText(QStringLiteral("파일 위치를 열지 못했습니다. 위치: ") + path);
  m_error->setVisible(true);
}

// Finishes when the card is closed; the answer is dropped because the card only informs.
QCoro::Task<> showProtectResultDialog(ui::Navigator& navigator, std::vector<ProtectResult> results,
                                      RevealRoutes reveal) {
  auto* card = new ProtectResultDialog(std::move(results), std::move(reveal));
  (void)co_await navigator.showDialog(card);
}

}  // namespace qela::app
