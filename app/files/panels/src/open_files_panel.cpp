/*
 * Builds the two cards, for opened files and for left copies, completely in their constructors.
 * Both go the same way: a title, then for each input an entry from entryFrame whose buttons are
 * appended to its button row, and finally the content wrapped by card. Click handlers hold their
 * own copies of the callback and the entry, so they do not depend on the input vectors after
 * construction. Labels and enabled states are fixed at that point too; showing a changed state
 * takes a new panel.
 */
#include "qela/app/panels/open_files_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "qela/app/ui/components.h"
#include "qela/app/ui/tone.h"

namespace qela::app::ui {
namespace {

// Without a color the style sheet leaves the color out, so the title keeps the inherited one.
QLabel* cardTitle(const QString& text, std::optional<QColor> color, QWidget* parent) {
  auto* title = plainLabel(text, parent);
  title->setObjectName(QStringLiteral("panelTitle"));
  title->setStyleSheet(
      color ? QStringLiteral("font-weight: bold; font-size: 15px; color: %1;").arg(color->name())
            : QStringLiteral("font-weight: bold; font-size: 15px;"));
  return title;
}

QLabel* entryIcon(Icon icon, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(iconGlyph(icon), parent);
  label->setFixedSize(32, 32);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color: %1; font-size: 20px;").arg(color.name()));
  return label;
}

// The filled style marks an entry's main action, the outlined one the others. Both spell out a
// disabled look, because the colors set for QPushButton would otherwise apply to a disabled button
// as well and it would look clickable.
QPushButton* button(const QString& label, bool filled, QWidget* parent) {
  auto* b = new QPushButton(label, parent);
  b->setCursor(Qt::PointingHandCursor);
  if (filled) {
    b->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: %1; color: white; border-radius: 8px; padding: 6px 14px; "
            "font-weight: 600; } QPushButton:disabled { background: #C9C7C1; color: #F4F3EF; }")
            .arg(primaryColor().name()));
  } else {
    b->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; border: 1px solid #D6D3CB; border-radius: 8px; "
        "padding: 6px 12px; } QPushButton:disabled { color: #A9A7A1; }"));
  }
  return b;
}

// An entry of either card: icon, title and subtitle, and the buttons under them on the right,
// so that long Korean labels fit at any width of the window.
struct EntryParts {
  // Plain pointers without ownership: the widgets belong to their Qt parents. Callers append to
  // the button layout after entryFrame has returned.
  QWidget* row;
  QLabel* subtitle;
  QHBoxLayout* buttons;
};

EntryParts entryFrame(QLabel* icon, const QString& title, const QString& subtitle,
                      QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(0, 6, 0, 6);
  column->setSpacing(6);
  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  // The caller creates the icon under the card's content; here it moves into the row, so it lives
  // and goes with its entry.
  icon->setParent(row);
  top->addWidget(icon, 0, Qt::AlignTop);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  auto* titleLabel = plainLabel(title, row);
  titleLabel->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 14px;"));
  text->addWidget(titleLabel);
  auto* subtitleLabel = plainLabel(subtitle, row);
  subtitleLabel->setObjectName(QStringLiteral("entrySubtitle"));
  text->addWidget(subtitleLabel);
  top->addLayout(text, 1);
  column->addLayout(top);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  // The stretch comes first, so buttons added later gather on the right in the order they are
  // added.
  buttons->addStretch(1);
  column->addLayout(buttons);
  // Filled by position, so this order has to match the fields of EntryParts.
  return {row, subtitleLabel, buttons};
}

QWidget* card(QWidget* content, QWidget* parent) {
  return new Panel(content, QMargins(18, 14, 18, 14), parent);
}

}  // namespace

// The entries keep the order of the input, so entries()[i] belongs to files[i]. An empty vector
// gives a card with the title alone and no note. A callback may be left empty; its button is still
// shown, and a click then does nothing.
OpenFilesPanel::OpenFilesPanel(const std::vector<OpenedFileEntry>& files, OpenFilesActions actions,
                               QWidget* parent)
    : QFrame(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(cardTitle(QString::fromUtf8(kOpenFilesTitle), std::nullopt, content));

  bool anyPlainCopy = false;
  for (const OpenedFileEntry& file : files) {
    // The status alone decides on the error icon and color. The subtitle's wording comes
    // separately from openedFileSubtitle, which prefers the entry's own message.
    const bool failed = file.status == OpenedFileStatus::saveFailed;
    QLabel* icon = failed ? entryIcon(Icon::error, errorColor(), content)
                          : entryIcon(Icon::editDocument, secondaryTextColor(), content);
    EntryParts parts = entryFrame(icon, file.displayName, openedFileSubtitle(file), content);
    parts.subtitle->setStyleSheet(QStringLiteral("font-size: 12.5px; color: %1;")
                                      .arg((failed ? errorColor() : secondaryTextColor()).name()));
    // Sets the first three fields by position; the button pointers stay null until created below.
    // An entry ends up with either viewButton or plainCopyButton, never both.
    OpenFileEntryView view{parts.row, icon, parts.subtitle};
    // Closing or saving: the copy must not be read or closed a second time meanwhile.
    const bool idle = !file.saveInFlight && !file.closing;
    if (file.shared) {
      view.viewButton = button(QStringLiteral("열린 파일 보기"), false, parts.row);
      // The entry is captured by value, since the loop's reference would dangle by the time of a
      // click. Passing this as the context ends the connection together with the panel.
      QObject::connect(view.viewButton, &QPushButton::clicked, this,
                       [act = actions.openShared, file] {
                         if (act) act(file);
                       });
      // This button is not tied to idle, so it stays usable while the file is being saved or
      // closed.
      parts.buttons->addWidget(view.viewButton);
    } else {
      // Set even when the button is disabled for the moment, so the note does not come and go with
      // each save.
      anyPlainCopy = true;
      view.plainCopyButton = button(QStringLiteral("보호 없이 복사본 저장"), false, parts.row);
      view.plainCopyButton->setEnabled(idle);
      QObject::connect(view.plainCopyButton, &QPushButton::clicked, this,
                       [act = actions.plainCopy, file] {
                         if (act) act(file);
                       });
      parts.buttons->addWidget(view.plainCopyButton);
    }
    // Closing is tested first, so it wins over read-only. With closing and readOnly both true the
    // label is "닫는 중…" and the button is disabled; with readOnly alone it is "잠그고 닫기" and enabled.
    // A running save by itself disables the button but leaves its label unchanged.
    const QString mainLabel = file.closing    ? QStringLiteral("닫는 중…")
                              : file.readOnly ? QStringLiteral("잠그고 닫기")
                                              : QStringLiteral("보호 파일에 저장하고 닫기");
    view.mainButton = button(mainLabel, true, parts.row);
    view.mainButton->setEnabled(idle);
    QObject::connect(view.mainButton, &QPushButton::clicked, this, [act = actions.close, file] {
      if (act) act(file);
    });
    parts.buttons->addWidget(view.mainButton);
    column->addWidget(parts.row);
    m_entries.push_back(view);
  }
  // Otherwise m_note stays null, which callers of note() have to expect.
  if (anyPlainCopy) {
    m_note = plainLabel(QString::fromUtf8(kPlainCopyNote), content);
    m_note->setObjectName(QStringLiteral("plainCopyNote"));
    m_note->setStyleSheet(
        QStringLiteral("font-size: 12px; color: %1;").arg(secondaryTextColor().name()));
    column->addWidget(m_note);
  }
  outer->addWidget(card(content, this));
}

// The busy flag is read once, while the buttons are created, so releasing them takes a new panel
// built with busy false.
RecoveryPanel::RecoveryPanel(const std::vector<RecoverableCopy>& records, bool busy,
                             RecoveryActions actions, QWidget* parent)
    : QFrame(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(cardTitle(QString::fromUtf8(kRecoveryTitle), errorColor(), content));
  for (const RecoverableCopy& record : records) {
    // Every left copy gets the same explanation as its subtitle; entries differ by name alone.
    EntryParts parts =
        entryFrame(entryIcon(Icon::restore, secondaryTextColor(), content),
                   QString::fromStdString(record.name), QString::fromUtf8(kRecoveryText), content);
    parts.subtitle->setStyleSheet(
        QStringLiteral("font-size: 12.5px; color: %1;").arg(secondaryTextColor().name()));
    RecoveryEntryView view{parts.row};
    // This lambda may capture by reference because it runs only within the current pass of the
    // loop. The click handler inside outlives the constructor, so it copies the callback and the
    // record.
    const auto add = [&](const QString& label, bool filled, const RecordAction& act) {
      QPushButton* b = button(label, filled, parts.row);
      b->setEnabled(!busy);
      QObject::connect(b, &QPushButton::clicked, this, [act, record] {
        if (act) act(record);
      });
      parts.buttons->addWidget(b);
      return b;
    };
    // The order of these calls is the order of the buttons from left to right, which puts the
    // filled approval last.
    view.plainFileButton = add(QStringLiteral("일반 파일로 저장"), false, actions.saveAsPlainFile);
    view.discardButton = add(QStringLiteral("버리기"), false, actions.discard);
    view.approveButton = add(QStringLiteral("승인 후 저장"), true, actions.approveAndSave);
    column->addWidget(parts.row);
    m_entries.push_back(view);
  }
  outer->addWidget(card(content, this));
}

}  // namespace qela::app::ui
