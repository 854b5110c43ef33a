#pragma once
// The five semantic tones of every toned component, the icons the app draws, and the kinds of
// secret whose purpose the secret-kind note explains.

#include <QColor>
#include <QString>

namespace qela::app::ui {

enum class QelaTone { neutral, brand, success, warning, danger };

struct ToneColors {
  QColor background;
  QColor foreground;
};

ToneColors toneColors(QelaTone tone);

// The app draws its icons as glyphs of the UI font, so the shell needs no icon theme.
enum class Icon {
  information,
  check,
  checkCircle,
  warning,
  error,
  lock,
  qrScanner,
  people,
  person,
  personOutline,
  gift,
  account,
  privacy,
  globe,
  logout,
  remove,
  chevron,
  search,
  clear,
  close,
  swap,
  keyboard,
  radioOn,
  radioOff,
  files,
  key,
  history,
  devices,
  update,
  download,
  refresh,
  asterisk,
  dotGrid,
  folder,
  inbox,
  searchOff,
  document,
  image,
  file,
  editDocument,
  restore,
};

QString iconGlyph(Icon icon);

// The icon a notice shows when it is given none.
Icon defaultNoticeIcon(QelaTone tone);

enum class SecretKind { loginPassword, appLock, protection };

struct SecretKindInfo {
  QString title;
  QString description;
  Icon icon;
  QelaTone tone;
};

SecretKindInfo secretKindInfo(SecretKind kind);

// The success and danger colours of the light theme, which errors use.
QColor errorColor();
QColor primaryColor();
QColor secondaryTextColor();

}  // namespace qela::app::ui
