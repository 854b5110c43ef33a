/*
 * Turns the small enums of the UI into what is drawn for them: a tone into a pair of colours, an
 * icon into a text glyph, a tone into the icon a notice falls back on, and a kind of secret into
 * its Korean wording, icon and tone. The lookups keep no state, so they can be called in any
 * order. Their switches have no default label, which lets a compiler that warns about switches
 * point out an enumerator without a case. The return after a switch serves a value that no case
 * matched.
 */
#include "qela/app/ui/tone.h"

namespace qela::app::ui {

// Each pair is the background first and the foreground second: danger gives the pale FDECEA behind
// the red C42B1C. Swapping the two would still compile, as both are plain QColor values.
ToneColors toneColors(QelaTone tone) {
  switch (tone) {
    case QelaTone::neutral:
      return {QColor(0xEC, 0xEB, 0xE7), QColor(0x5E, 0x60, 0x69)};
    case QelaTone::brand:
      return {QColor(0xFF, 0xF0, 0xC2), QColor(0x6B, 0x4D, 0x00)};
    case QelaTone::success:
      return {QColor(0xE3, 0xF5, 0xED), QColor(0x0E, 0x7C, 0x5A)};
    case QelaTone::warning:
      return {QColor(0xFF, 0xF2, 0xDF), QColor(0xA9, 0x65, 0x00)};
    case QelaTone::danger:
      return {QColor(0xFD, 0xEC, 0xEA), QColor(0xC4, 0x2B, 0x1C)};
  }
  return {};
}

// The glyphs are ordinary text, so their look depends on the fonts at hand. A glyph does not
// identify its icon: person and personOutline share one, as do clear and close, and account and
// radioOn.
QString iconGlyph(Icon icon) {
  switch (icon) {
    case Icon::information:
      return QStringLiteral("ⓘ");
    case Icon::check:
      return QStringLiteral("✓");
    case Icon::checkCircle:
      return QStringLiteral("✔");
    case Icon::warning:
      return QStringLiteral("⚠");
    case Icon::error:
      return QStringLiteral("⊗");
    case Icon::lock:
      return QStringLiteral("🔒");
    case Icon::qrScanner:
      return QStringLiteral("▦");
    case Icon::people:
      return QStringLiteral("👥");
    case Icon::person:
      return QStringLiteral("👤");
    case Icon::personOutline:
      return QStringLiteral("👤");
    case Icon::gift:
      return QStringLiteral("🎁");
    case Icon::account:
      return QStringLiteral("◉");
    case Icon::privacy:
      return QStringLiteral("🛡");
    case Icon::globe:
      return QStringLiteral("🌐");
    case Icon::logout:
      return QStringLiteral("⎋");
    case Icon::remove:
      return QStringLiteral("🗑");
    case Icon::chevron:
      return QStringLiteral("›");
    case Icon::search:
      return QStringLiteral("⌕");
    case Icon::clear:
      return QStringLiteral("✕");
    case Icon::close:
      return QStringLiteral("✕");
    case Icon::swap:
      return QStringLiteral("⇄");
    case Icon::keyboard:
      return QStringLiteral("⌨");
    case Icon::radioOn:
      return QStringLiteral("◉");
    case Icon::radioOff:
      return QStringLiteral("○");
    case Icon::files:
      return QStringLiteral("📁");
    case Icon::key:
      return QStringLiteral("🔑");
    case Icon::history:
      return QStringLiteral("↺");
    case Icon::devices:
      return QStringLiteral("▭");
    case Icon::update:
      return QStringLiteral("⟳");
    case Icon::download:
      return QStringLiteral("⤓");
    case Icon::refresh:
      return QStringLiteral("↻");
    case Icon::asterisk:
      return QStringLiteral("✱");
    case Icon::dotGrid:
      return QStringLiteral("⠿");
    case Icon::folder:
      return QStringLiteral("📂");
    case Icon::inbox:
      return QStringLiteral("📥");
    case Icon::searchOff:
      return QStringLiteral("⊘");
    case Icon::document:
      return QStringLiteral("📄");
    case Icon::image:
      return QStringLiteral("🖼");
    case Icon::file:
      return QStringLiteral("📎");
    case Icon::editDocument:
      return QStringLiteral("📝");
    case Icon::restore:
      return QStringLiteral("⟲");
  }
  return {};
}

// Neutral and brand share the information icon, which is also the answer for a tone that no case
// matched.
Icon defaultNoticeIcon(QelaTone tone) {
  switch (tone) {
    case QelaTone::neutral:
    case QelaTone::brand:
      return Icon::information;
    case QelaTone::success:
      return Icon::checkCircle;
    case QelaTone::warning:
      return Icon::warning;
    case QelaTone::danger:
      return Icon::error;
  }
  return Icon::information;
}

// Gives the title, the explanation, the icon and the tone, in that order. The texts are shown to
// users as they stand.
SecretKindInfo secretKindInfo(SecretKind kind) {
  switch (kind) {
    case SecretKind::loginPassword:
      return {QStringLiteral("로그인 비밀번호"), QStringLiteral("QELA 계정에 로그인할 때 씁니다."),
              Icon::person, QelaTone::neutral};
    case SecretKind::appLock:
      return {QStringLiteral("PC 잠금"), QStringLiteral("이 PC에서 QELA를 열 때 씁니다."),
              Icon::lock, QelaTone::brand};
    case SecretKind::protection:
      return {QStringLiteral("보호 암호"),
              QStringLiteral("보호파일과 비밀번호 보관함을 열 때 씁니다."), Icon::key,
              QelaTone::success};
  }
  return {};
}

// Read from the danger tone, so a change of that palette entry reaches error texts too.
QColor errorColor() { return toneColors(QelaTone::danger).foreground; }
QColor primaryColor() { return QColor(0xB3, 0x80, 0x00); }
// The same value as the neutral foreground in toneColors(), but written out here, so changing one
// leaves the other as it was.
QColor secondaryTextColor() { return QColor(0x5E, 0x60, 0x69); }

}  // namespace qela::app::ui
