#pragma once
// VaultItemView: one opened item, read only: its header, a card of its fields in the order of
// its type (secrets masked until revealed), the site with "사이트 열기", and the memo. Revealed
// values cannot be selected with the mouse: an X11 selection is a clipboard no wipe reaches.
// Copy actions are not offered yet (they need the clipboard guard).

#include <QCoro/QCoroTask>
#include <QSet>
#include <QWidget>
#include <map>

#include "qela/app/items/vault_item.h"

class QLabel;
class QPushButton;

namespace qela::app::ui {
class UrlLauncher;
}

namespace qela::app {

class VaultItemView final : public QWidget {
 public:
  VaultItemView(VaultItemMeta meta, const VaultFields& fields, ui::UrlLauncher& launcher,
                QWidget* parent = nullptr);
  ~VaultItemView() override;

  // The text a field row shows now (its mask while hidden).
  QString shownValue(const QString& key) const;
  QPushButton* revealButton(const QString& key) const;
  QPushButton* openSiteButton() const { return m_openSite; }
  bool showsEmptyNote() const { return m_emptyNote != nullptr; }
  QStringList rowKeys() const;

 private:
  void refresh();
  QCoro::Task<> openVaultSite(QString site);

  VaultItemMeta m_meta;
  VaultFields m_fields;
  ui::UrlLauncher& m_launcher;
  QSet<QString> m_revealed;
  std::map<QString, QLabel*> m_values;
  std::map<QString, QPushButton*> m_reveals;
  std::vector<QString> m_order;
  QPushButton* m_openSite = nullptr;
  QLabel* m_emptyNote = nullptr;
};

// The mask of a hidden secret: the card mask for a number that has one, else eight bullets.
QString vaultSecretMask(const QString& key, const QString& value);

}  // namespace qela::app
