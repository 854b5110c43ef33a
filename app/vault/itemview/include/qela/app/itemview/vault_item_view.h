#pragma once
// VaultItemView: one opened item, read only: its header, a card of its fields in the order of
// its type (secrets masked until revealed), the site with "사이트 열기", and the memo. Every row
// copies its real value through the copy action it is given, which the vault page runs through
// its clipboard guard. Every reveal and copy first asks the contents check whether the contents
// may still be shown, and does nothing when they may not. Revealed values cannot be selected
// with the mouse: an X11 selection is a clipboard no wipe reaches.

#include <QCoro/QCoroTask>
#include <QSet>
#include <QWidget>
#include <functional>
#include <map>

#include "qela/app/items/vault_item.h"
#include "qela/app/ui/screen_task.h"

class QLabel;
class QPushButton;

namespace qela::app::ui {
class UrlLauncher;
}

namespace qela::app {

// Puts a text on the clipboard; completes once it is there and throws when it could not be.
using VaultCopyAction = std::function<QCoro::Task<>(QString)>;
// Whether the opened contents may still be shown (the released keys have not run out). None:
// they may as long as the view lives.
using VaultContentsCheck = std::function<bool()>;

class VaultItemView final : public QWidget {
 public:
  VaultItemView(VaultItemMeta meta, const VaultFields& fields, VaultCopyAction copy,
                ui::UrlLauncher& launcher, VaultContentsCheck contentsOpen = {},
                QWidget* parent = nullptr);
  ~VaultItemView() override;

  // The text a field row shows now (its mask while hidden).
  QString shownValue(const QString& key) const;
  QPushButton* revealButton(const QString& key) const;
  // The copy button of a row, by the keys of rowKeys() ("#site" for the site row).
  QPushButton* copyButton(const QString& key) const;
  QPushButton* openSiteButton() const { return m_openSite; }
  bool showsEmptyNote() const { return m_emptyNote != nullptr; }
  QStringList rowKeys() const;

 private:
  void refresh();
  bool mayShow() const { return !m_contentsOpen || m_contentsOpen(); }
  ui::ScreenTask<> openVaultSite(QString site);
  ui::ScreenTask<> copyVaultField(QString label, QString key);

  VaultItemMeta m_meta;
  VaultFields m_fields;
  VaultCopyAction m_copy;
  ui::UrlLauncher& m_launcher;
  VaultContentsCheck m_contentsOpen;
  QSet<QString> m_revealed;
  std::map<QString, QLabel*> m_values;
  std::map<QString, QPushButton*> m_reveals;
  std::map<QString, QPushButton*> m_copies;
  std::vector<QString> m_order;
  QPushButton* m_openSite = nullptr;
  QLabel* m_emptyNote = nullptr;
};

// The mask of a hidden secret: the card mask for a number that has one, else eight bullets.
QString vaultSecretMask(const QString& key, const QString& value);

}  // namespace qela::app
