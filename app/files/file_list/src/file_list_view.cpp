/*
 * Shows an asynchronously loaded list together with its search, filter, sort and refresh controls.
 * A user's choice is stored in the FileListRows, then refresh recomputes the visible indexes,
 * resets the model and brings the controls and the page into line. load puts new rows into the
 * same object and ends in refresh too, so the model's indexes match the rows again before control
 * returns to the event loop. The reset makes the card view forget its widgets and build cards for
 * the part on screen. Reloads from the button, F5, the list key and the constructor all go through
 * load, which never runs two loaders at once.
 */
#include "qela/app/file_list/file_list_view.h"

#include <QAbstractListModel>
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "qela/app/services/api_error.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/form_controls.h"

namespace qela::app {

// The visible rows as a list model; each item is one card, drawn by its row widget.
class FileListModel final : public QAbstractListModel {
 public:
  // Keeps a reference, so new rows are reachable here at once, while the indexes stay those of the
  // last show.
  explicit FileListModel(const FileListRows& rows, QObject* parent)
      : QAbstractListModel(parent), m_rows(rows) {}

  // Has to follow each change of the rows before anything reads the model, because stale indexes
  // could point past the end of a shorter row vector. The reset also sends the list back to its
  // top.
  void show(std::vector<int> visible) {
    beginResetModel();
    m_visible = std::move(visible);
    endResetModel();
  }
  int rowCount(const QModelIndex& parent = {}) const override {
    // A valid parent asks for the children of an item, and a flat list has none.
    return parent.isValid() ? 0 : static_cast<int>(m_visible.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    return rowDisplayName(row(index.row()));
  }
  const FileRow& row(int visibleIndex) const {
    return m_rows.row(m_visible[static_cast<std::size_t>(visibleIndex)]);
  }

 private:
  const FileListRows& m_rows;
  std::vector<int> m_visible;
};

namespace {

constexpr int kCardSpacing = 8;
constexpr int kFallbackRowHeight = 64;
constexpr int kFolderLabelWidth = 280;
constexpr int kCardInset = 16;
constexpr qreal kCardRadius = 14;

// Items take the height of the tallest card built so far. The delegate paints each card's
// panel and the row widget lies on it transparent: a style sheet and a blurred shadow per card
// cost more than the whole filter.
class CardDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // One height for all items, written by placeCards. The view keeps the sizes it has laid out, so
  // a change here needs a new layout to show.
  int rowHeight = kFallbackRowHeight;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), rowHeight};
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex&) const override {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The card ends 2 pixels above the item's lower edge. The shadow is the same shape moved down
    // by 1.5, so it still falls inside the item.
    const QRectF card = QRectF(option.rect).adjusted(kCardInset, 1, -kCardInset, -2);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0, 0, 0, 14));
    painter->drawRoundedRect(card.translated(0, 1.5), kCardRadius, kCardRadius);
    painter->setPen(QPen(QColor(0xE6, 0xE4, 0xDE), 1));
    painter->setBrush(Qt::white);
    painter->drawRoundedRect(card, kCardRadius, kCardRadius);
    painter->restore();
  }
};

// A list view that keeps row widgets only for the items on screen (and a few beside them),
// made by the row builder as they scroll into view and dropped as they leave.
class CardListView final : public QListView {
 public:
  CardListView(FileListModel* model, std::function<QWidget*(const FileRow&)> builder,
               QWidget* parent)
      : QListView(parent), m_model(model), m_builder(std::move(builder)) {
    m_delegate = new CardDelegate(this);
    setItemDelegate(m_delegate);
    setModel(model);
    // The view may take one item's size for all of them, so layout does not ask for a size ten
    // thousand times. This holds only while the delegate gives each item the same height.
    setUniformItemSizes(true);
    setSpacing(kCardSpacing / 2);
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setResizeMode(QListView::Adjust);
    // A click the card's content does not take for itself passes up to the FileListView, which
    // then has the focus that its F5 shortcut needs.
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { placeCards(); });
    // Connected after setModel, so the view's own reset handler has run by the time this one does.
    // The pointers in m_cards are then stale and may only be forgotten, not used.
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
      // The view dropped every row widget with the reset.
      m_cards.clear();
      // Moving the bar from another position already calls placeCards through valueChanged, so the
      // map must be empty by now. The direct call below covers a bar that was at 0 before.
      verticalScrollBar()->setValue(0);
      placeCards();
    });
  }

  int builtCards() const { return static_cast<int>(m_cards.size()); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QListView::resizeEvent(event);
    // Waits until the resize has been handled. With this view as its context, the call is dropped
    // if the view is destroyed first.
    QTimer::singleShot(0, this, [this] { placeCards(); });
  }
  void showEvent(QShowEvent* event) override {
    QListView::showEvent(event);
    QTimer::singleShot(0, this, [this] { placeCards(); });
  }

 private:
  // Fits the built cards to the scroll position: drops those out of range, measures the rest again
  // if the width changed, then builds the missing ones. With nothing changed it leaves the cards
  // alone, so scrolling, resizing, resets and its own follow-up passes can all call it.
  void placeCards() {
    const int count = m_model->rowCount();
    // A hidden view has no screen to fill yet; its show places the cards.
    if (count == 0 || !m_builder || !isVisible()) return;
    // Carries out a layout still pending from a reset or a new height; indexAt would otherwise
    // answer from old positions.
    executeDelayedItemsLayout();
    const QModelIndex top = indexAt(QPoint(kCardSpacing, 1));
    const QModelIndex bottom = indexAt(QPoint(kCardSpacing, viewport()->height() - 2));
    const int topRow = top.isValid() ? top.row() : 0;
    // Below the last item there is none: as many as could fit, at most to the end.
    const int bottomRow =
        bottom.isValid() ? bottom.row()
                         : topRow + viewport()->height() / std::max(1, m_delegate->rowHeight) + 1;
    // Two extra items on each side are kept ready for short scrolls: rows 10 to 17 on screen keep
    // cards 8 to 19, cut off at the ends of the list.
    const int first = std::max(0, topRow - 2);
    const int last = std::min(count - 1, bottomRow + 2);
    for (auto it = m_cards.begin(); it != m_cards.end();) {
      if (it->first < first || it->first > last) {
        // Setting a null widget makes the view delete the old one, so its map entry has to go at
        // the same time.
        setIndexWidget(m_model->index(it->first), nullptr);
        it = m_cards.erase(it);
      } else {
        ++it;
      }
    }
    // Wrapped text is as tall as the width it gets: heights are measured at the cards' width,
    // and measured again when it changes.
    const int width = std::max(1, viewport()->width() - kCardSpacing);
    // While the width stays the same the height only grows, so items do not shrink when a tall
    // card scrolls away. A new width starts again from the fallback and takes the tallest of the
    // cards still built.
    int tallest = m_delegate->rowHeight;
    if (width != m_measuredWidth) {
      m_measuredWidth = width;
      tallest = kFallbackRowHeight;
      for (const auto& [row, card] : m_cards) tallest = std::max(tallest, heightOf(card, width));
    }
    for (int row = first; row <= last; ++row) {
      if (m_cards.contains(row)) continue;
      auto* card = new QWidget;
      card->setObjectName(QStringLiteral("fileListCard"));
      auto* padding = new QVBoxLayout(card);
      // The painted panel starts kCardInset inside the item, so 32 pixels here leave 16 between
      // the panel's edge and the content.
      padding->setContentsMargins(kCardInset + 16, 12, kCardInset + 16, 14);
      // A builder that returns null leaves an empty card. It is still entered in the map, so later
      // passes do not ask for it again.
      if (QWidget* content = m_builder(m_model->row(row))) padding->addWidget(content);
      tallest = std::max(tallest, heightOf(card, width));
      // The card has no parent until here; from now on the view owns it and places it over the
      // painted item.
      setIndexWidget(m_model->index(row), card);
      m_cards.emplace(row, card);
    }
    if (tallest != m_delegate->rowHeight) {
      // A card of another height than before: every item takes the new height, which may
      // bring more items on screen; the next pass fills them.
      m_delegate->rowHeight = tallest;
      // The pass queued below carries out this layout before it looks up which items are on
      // screen.
      scheduleDelayedItemsLayout();
      QTimer::singleShot(0, this, [this] { placeCards(); });
    }
  }

  static int heightOf(QWidget* card, int width) {
    // Wrapped labels report a height for a given width; the plain size hint would ignore how
    // narrow the card is.
    return card->hasHeightForWidth() ? card->heightForWidth(width) : card->sizeHint().height();
  }

  FileListModel* m_model;
  std::function<QWidget*(const FileRow&)> m_builder;
  CardDelegate* m_delegate;
  // Cards by model row, meaning the position among the visible rows and not the index in the
  // loaded ones. The view owns the widgets.
  std::map<int, QWidget*> m_cards;
  // Zero until the first pass. Measured widths are at least 1, so that pass always counts as a
  // change of width.
  int m_measuredWidth = 0;
};

QString kindLabel(KindFilter kind) {
  switch (kind) {
    case KindFilter::all:
      return QStringLiteral("전체");
    case KindFilter::doc:
      return QStringLiteral("문서");
    case KindFilter::image:
      return QStringLiteral("사진");
    case KindFilter::other:
      return QStringLiteral("기타");
  }
  return {};
}

// The chips' order and their button ids. The counts in updateControls are listed in the same order
// and must change with it.
constexpr KindFilter kKinds[] = {KindFilter::all, KindFilter::doc, KindFilter::image,
                                 KindFilter::other};
// Menu order: an entry's index in the sort box is its position here, in both directions.
constexpr SortOrder kSorts[] = {SortOrder::recent, SortOrder::name, SortOrder::size};

QString sortLabel(SortOrder sort) {
  switch (sort) {
    case SortOrder::recent:
      return QStringLiteral("최근 순");
    case SortOrder::name:
      return QStringLiteral("이름 순");
    case SortOrder::size:
      return QStringLiteral("큰 파일 순");
  }
  return {};
}

// Puts the replacement at the old page's index. removeWidget only takes a page out of the stack
// without deleting it, hence deleteLater. The page pointer is passed by reference, so the caller's
// member follows the swap.
void replacePage(QStackedWidget* stack, QWidget*& page, QWidget* replacement) {
  const int index = stack->indexOf(page);
  stack->insertWidget(index, replacement);
  stack->removeWidget(page);
  page->deleteLater();
  page = replacement;
}

}  // namespace

QString FileListView::loadFailedMessage() {
  return QStringLiteral("목록을 불러오지 못했습니다. 서버 연결을 확인해 주세요.");
}

FileListView::FileListView(FileListOptions options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options)) {
  m_key = m_options.key ? m_options.key : ui::makeListKey();
  // Without the filter controls the rows stay in the order the loader gave them.
  m_rows.setSorted(m_options.filtered);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  m_banner = new ui::ErrorBanner(QString(), {}, this);
  column->addWidget(m_banner);
  if (m_options.header != nullptr) column->addWidget(m_options.header);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(16, 0, 16, 0);
  m_count = new QLabel(this);
  m_count->setObjectName(QStringLiteral("fileListCount"));
  m_count->setStyleSheet(QStringLiteral("font-weight: bold;"));
  top->addWidget(m_count);
  top->addStretch(1);
  m_sort = ui::choiceBox(QStringLiteral("정렬"), this);
  m_sort->setObjectName(QStringLiteral("fileListSort"));
  for (SortOrder sort : kSorts) m_sort->addItem(sortLabel(sort));
  // activated fires for a user's choice only, so updateControls can set the current index without
  // coming back here. The same holds for the folder box and for the chips' idClicked.
  connect(m_sort, &QComboBox::activated, this, [this](int index) {
    chooseSort(index >= 0 && index < 3 ? kSorts[index] : SortOrder::recent);
  });
  top->addWidget(m_sort);
  m_busy = new QProgressBar(this);
  // An empty range turns the bar into a moving busy indicator without a percentage.
  m_busy->setRange(0, 0);
  m_busy->setTextVisible(false);
  m_busy->setFixedSize(48, 6);
  top->addWidget(m_busy);
  m_refresh = new QPushButton(ui::iconGlyph(ui::Icon::refresh) + QStringLiteral(" 새로고침"), this);
  m_refresh->setObjectName(QStringLiteral("fileListRefresh"));
  m_refresh->setFlat(true);
  ui::styleAsTextButton(m_refresh);
  m_refresh->setToolTip(QStringLiteral("새로고침 (F5)"));
  connect(m_refresh, &QPushButton::clicked, this, [this] { reloadList(); });
  top->addWidget(m_refresh);
  column->addLayout(top);

  m_search = new ui::SearchField(
      QStringLiteral("파일 이름 검색"), [this](const QString& text) { setSearchText(text); }, this);
  auto* searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(16, 0, 16, 0);
  searchRow->addWidget(m_search);
  column->addLayout(searchRow);

  m_chipRow = new QWidget(this);
  auto* chips = new QHBoxLayout(m_chipRow);
  chips->setContentsMargins(16, 0, 16, 0);
  chips->setSpacing(6);
  m_chips = new QButtonGroup(this);
  m_chips->setExclusive(true);
  for (int i = 0; i < 4; ++i) {
    auto* chip = new QPushButton(m_chipRow);
    chip->setObjectName(QStringLiteral("fileListChip"));
    chip->setCheckable(true);
    chip->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid #D9D7D0; border-radius: 14px; padding: 4px 12px; }"
        "QPushButton:checked { background: #FFF1C2; border-color: #F5B700; font-weight: bold; }"));
    m_chips->addButton(chip, i);
    chips->addWidget(chip);
  }
  connect(m_chips, &QButtonGroup::idClicked, this, [this](int id) { chooseKind(kKinds[id]); });
  m_folders = ui::choiceBox(QStringLiteral("폴더"), m_chipRow);
  m_folders->setObjectName(QStringLiteral("fileListFolder"));
  // Sizes the box by a minimum number of characters, so a long folder label does not widen the
  // whole row.
  m_folders->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  m_folders->setMinimumContentsLength(12);
  connect(m_folders, &QComboBox::activated, this, [this](int index) { chooseFolderEntry(index); });
  chips->addWidget(m_folders, 0);
  chips->addStretch(1);
  column->addWidget(m_chipRow);

  m_content = new QStackedWidget(this);
  m_retryPage = new QWidget(m_content);
  auto* retryColumn = new QVBoxLayout(m_retryPage);
  m_retry = ui::tonalButton(QStringLiteral("다시 불러오기"), m_retryPage);
  connect(m_retry, &QPushButton::clicked, this, [this] { reloadList(); });
  retryColumn->addStretch(1);
  retryColumn->addWidget(m_retry, 0, Qt::AlignHCenter);
  retryColumn->addStretch(1);
  m_loadingPage = new QWidget(m_content);
  auto* loadingColumn = new QVBoxLayout(m_loadingPage);
  auto* spinner = new QProgressBar(m_loadingPage);
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(120, 6);
  loadingColumn->addStretch(1);
  loadingColumn->addWidget(spinner, 0, Qt::AlignHCenter);
  loadingColumn->addStretch(1);
  m_model = new FileListModel(m_rows, this);
  m_list = new CardListView(m_model, m_options.rowBuilder, m_content);
  m_list->setObjectName(QStringLiteral("fileListRows"));
  ui::styleScrollBars(m_list);
  // Left without a layout on purpose: updateControls takes that as the sign that the real page has
  // not been built yet.
  m_noResultsPage = new QWidget(m_content);
  m_emptyPage = new ui::ListEmptyView(m_options.emptyIcon, m_options.emptyTitle,
                                      m_options.emptyMessage, nullptr, m_content);
  for (QWidget* page :
       {m_retryPage, m_loadingPage, static_cast<QWidget*>(m_list), m_noResultsPage, m_emptyPage}) {
    m_content->addWidget(page);
  }
  column->addWidget(m_content, 1);

  // The weak pointer reads null once the list is gone, so a reload asked for through the key then
  // does nothing.
  m_key->bind(
      [list = QPointer<FileListView>(this)]() -> QCoro::Task<> {
        if (list) co_await list->reloadList();
      },
      this);
  // F5 stands in for pulling the list down, while the focus is in this list.
  setFocusPolicy(Qt::ClickFocus);
  auto* refreshKey = new QShortcut(QKeySequence(Qt::Key_F5), this);
  // Limits F5 to the list that holds the focus, so several lists in one window do not compete for
  // the key.
  refreshKey->setContext(Qt::WidgetWithChildrenShortcut);
  connect(refreshKey, &QShortcut::activated, this, [this] { reloadList(); });
  refresh();
  // The returned task is not awaited. A QCoro task starts at once and runs on by itself, so the
  // loading page is already up when the constructor returns, unless the loader finished without
  // waiting.
  reloadList();
}

FileListView::~FileListView() { m_key->unbind(this); }

// Normally finishes when the rows are in place. If a load is already running, load only notes the
// request and returns, so this task ends before the newer rows arrive.
QCoro::Task<> FileListView::reloadList() {
  try {
    co_await load();
  } catch (const ObjectGone&) {
    // A list that went away during its load has nothing to tell whoever asked for it.
  }
}

// Three calls during a running load set the same flag three times, and a single further load
// follows. It starts after the running one ends, so it picks up changes made in the meantime.
ui::ScreenTask<> FileListView::load() {
  if (m_loading) {
    m_reloadPending = true;
    co_return;
  }
  m_loading = true;
  updateControls();
  // The copy lives in the coroutine's frame, so the function and its captures last through the
  // wait even if the list and its options are destroyed.
  const auto loader = m_options.loader;
  std::optional<QString> failure;
  try {
    FileRows loaded;
    // Having no loader counts as a successful load of zero rows.
    if (loader) loaded = co_await loader();
    // Reached only after the loader succeeded, so a failure leaves the earlier rows and their keys
    // untouched.
    m_rows.setRows(std::move(loaded), m_options.filtered ? m_options.folderOf : RowFolder{});
    m_loaded = true;
    m_error.reset();
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (...) {
    failure = loadFailedMessage();
  }
  // m_loaded is left as it was: after an earlier success the rows stay under the banner, while a
  // failed first load leads to the retry page.
  if (failure) m_error = failure;
  // Must come before refresh, since content would otherwise report loading instead of retry, and
  // before the follow-up load, which would otherwise only set the flag again.
  m_loading = false;
  refresh();
  if (m_reloadPending) {
    // Cleared before the next load starts; otherwise that load would find the flag at its own end
    // and loads would follow one another without stopping.
    m_reloadPending = false;
    co_await load();
  }
}

// The model comes first because content, called from updateControls, decides between rows and no
// results by the model's row count.
void FileListView::refresh() {
  m_model->show(m_loaded ? m_rows.visible() : std::vector<int>{});
  updateControls();
}

// Derives all control states from the members. load calls it directly when it starts, because a
// full refresh would reset the model and lose the scroll position while the rows are still the
// same.
void FileListView::updateControls() {
  const bool nonEmpty = m_loaded && !m_rows.rows().empty();
  m_banner->setMessage(m_error.value_or(QString()));
  m_count->setText(countText());
  m_sort->setVisible(m_options.filtered && nonEmpty);
  m_sort->setCurrentIndex(static_cast<int>(
      std::find(std::begin(kSorts), std::end(kSorts), m_rows.sort()) - std::begin(kSorts)));
  m_refresh->setEnabled(!m_loading);
  m_refresh->setText(m_loading ? QStringLiteral("불러오는 중")
                               : ui::iconGlyph(ui::Icon::refresh) + QStringLiteral(" 새로고침"));
  m_busy->setVisible(m_loading);
  m_search->setVisible(m_options.searchable && nonEmpty);

  const bool chipsShown = m_options.filtered && nonEmpty;
  m_chipRow->setVisible(chipsShown);
  if (chipsShown) {
    const FileListRows::Counts& counts = m_rows.counts();
    const int numbers[] = {counts.all, counts.doc, counts.image, counts.other};
    for (int i = 0; i < 4; ++i) {
      QAbstractButton* chip = m_chips->button(i);
      chip->setText(kindLabel(kKinds[i]) + QLatin1Char(' ') + QString::number(numbers[i]));
      chip->setChecked(m_rows.kind() == kKinds[i]);
    }
    const QStringList& folders = m_rows.folders();
    m_folders->setVisible(folders.size() >= 2);
    // This runs on each keystroke, so the menu is refilled only when the folders differ from those
    // it was last filled with.
    if (folders.size() >= 2 && folders != m_folderEntries) {
      m_folderEntries = folders;
      m_folders->clear();
      m_folders->addItem(QStringLiteral("모든 폴더"));
      const QFontMetrics metrics = m_folders->fontMetrics();
      for (const QString& folder : folders) {
        // Different folders can share a label: "a/x/y" and "b/x/y" both show "x › y". The tooltip
        // carries the full path, and choosing goes by index, not by text.
        m_folders->addItem(
            metrics.elidedText(folderLabel(folder), Qt::ElideRight, kFolderLabelWidth));
        m_folders->setItemData(m_folders->count() - 1, folder, Qt::ToolTipRole);
      }
    }
    const std::optional<QString> active = m_rows.activeFolder();
    // Entry 0 stands for all folders, so folder n sits at n + 1. A chosen folder that filters
    // nothing shows as entry 0.
    m_folders->setCurrentIndex(active ? static_cast<int>(folders.indexOf(*active)) + 1 : 0);
  }

  const Content shown = content();
  switch (shown) {
    case Content::retry:
      m_content->setCurrentWidget(m_retryPage);
      break;
    case Content::loading:
      m_content->setCurrentWidget(m_loadingPage);
      break;
    case Content::rows:
      m_content->setCurrentWidget(m_list);
      break;
    case Content::noResults: {
      const QString message = emptyMessageShown();
      // The page is rebuilt only when its message changes, or the first time, when it has no
      // layout yet.
      if (message != m_noResultsMessage || m_noResultsPage->layout() == nullptr) {
        m_noResultsMessage = message;
        replacePage(m_content, m_noResultsPage,
                    new ui::ListEmptyView(ui::Icon::searchOff,
                                          QStringLiteral("검색 결과가 없습니다"), message));
      }
      m_content->setCurrentWidget(m_noResultsPage);
      break;
    }
    case Content::empty:
      m_content->setCurrentWidget(m_emptyPage);
      break;
  }
}

FileListView::Content FileListView::content() const {
  // Loading and retry appear only before the first success. After that, a running or failed reload
  // keeps the current page.
  if (!m_loaded) return m_loading ? Content::loading : Content::retry;
  // Nothing loaded at all is told apart from rows that the choices filter out completely.
  if (m_rows.rows().empty()) return Content::empty;
  return m_model->rowCount() > 0 ? Content::rows : Content::noResults;
}

std::vector<FileRow> FileListView::visibleRows() const {
  std::vector<FileRow> out;
  // Copies the rows, so the result stays valid after a later load replaces them.
  for (int i = 0; i < m_model->rowCount(); ++i) out.push_back(m_model->row(i));
  return out;
}

int FileListView::visibleCount() const { return m_model->rowCount(); }

QString FileListView::countText() const {
  if (!m_loaded) return QStringLiteral("목록 불러오기");
  // Counts all loaded rows, so the number does not change with the search or the filters.
  return QStringLiteral("전체 %1개").arg(m_rows.rows().size());
}

// isHidden tells the control's own state; isVisible would also be false while the window around it
// is not shown.
bool FileListView::searchShown() const { return !m_search->isHidden(); }
bool FileListView::sortMenuShown() const { return !m_sort->isHidden(); }

QStringList FileListView::chipTexts() const {
  QStringList out;
  if (m_chipRow->isHidden()) return out;
  for (int i = 0; i < 4; ++i) out << m_chips->button(i)->text();
  return out;
}

QStringList FileListView::folderMenuTexts() const {
  QStringList out;
  if (m_chipRow->isHidden() || m_folders->isHidden()) return out;
  for (int i = 0; i < m_folders->count(); ++i) out << m_folders->itemText(i);
  return out;
}

QString FileListView::emptyMessageShown() const {
  // Uses the active folder, not the chosen one, so a choice that filters nothing does not change
  // the advice.
  return m_rows.kind() == KindFilter::all && !m_rows.activeFolder()
             ? QStringLiteral("파일 이름을 다시 확인해 주세요.")
             : QStringLiteral("다른 종류를 선택하거나 파일 이름을 다시 확인해 주세요.");
}

void FileListView::setSearchText(const QString& text) {
  if (text == m_searchText) return;
  // Stored before setText below, so the change reported back equals it and ends at the check
  // above.
  m_searchText = text;
  m_rows.setQuery(text);
  // The field reports the change back, which then stops above.
  if (m_search->text() != text) m_search->setText(text);
  refresh();
}

void FileListView::chooseKind(KindFilter kind) {
  m_rows.setKind(kind);
  refresh();
}

void FileListView::chooseSort(SortOrder sort) {
  m_rows.setSort(sort);
  refresh();
}

void FileListView::chooseFolderEntry(int index) {
  const QStringList& folders = m_rows.folders();
  // Index 2 picks folders.at(1); index 0 or one out of range clears the choice. The menu lists the
  // folders in the same order, which keeps the two in step.
  m_rows.setChosenFolder(index >= 1 && index <= folders.size()
                             ? std::optional<QString>(folders.at(index - 1))
                             : std::nullopt);
  refresh();
}

}  // namespace qela::app
