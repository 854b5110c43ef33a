/*
 * Puts secrets on the clipboard and empties it again after a delay, but only while it still holds
 * the same text. A guard's copy writes first and then hands over a digest and a deadline; one
 * repeating timer looks through all pending entries, and the same wipe routine serves that timer,
 * sign-out and destruction. Guard and pending entry share a small state object, so a wipe can be
 * judged after its guard is gone.
 */
#include "qela/app/clipboard/clipboard_guard.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMimeData>
#include <algorithm>
#include <exception>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcClipboard, "qela.app.clipboard", QtWarningMsg)

namespace qela::app {
namespace {

QByteArray digestOf(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  QByteArray digest = QCryptographicHash::hash(utf8, QCryptographicHash::Sha256);
  // The UTF-8 form is one more copy of the secret, so its bytes are overwritten before the buffer
  // goes back to the heap.
  utf8.fill('\0');
  return digest;
}

// A clipboard without text never matches, so an image copied meanwhile is left alone.
bool holds(const std::optional<QString>& text, const QByteArray& digest) {
  return text.has_value() && digestOf(*text) == digest;
}

}  // namespace

// --- QtSecretClipboard -------------------------------------------------------------------------

QtSecretClipboard::QtSecretClipboard() : m_clipboard(QGuiApplication::clipboard()) {
  if (m_clipboard == nullptr) throw std::logic_error("no QGuiApplication clipboard");
}

void QtSecretClipboard::writeSecret(const QString& text) {
  auto* data = new QMimeData;
  data->setText(text);
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  // The clipboard takes ownership of the data object, so it is not deleted here.
  m_clipboard->setMimeData(data, QClipboard::Clipboard);
}

std::optional<QString> QtSecretClipboard::readText() const {
  const QMimeData* data = m_clipboard->mimeData(QClipboard::Clipboard);
  if (data == nullptr || !data->hasText()) return std::nullopt;
  return data->text();
}

void QtSecretClipboard::writeEmpty() { m_clipboard->setText(QString(), QClipboard::Clipboard); }

std::optional<QString> QtSecretClipboard::readSelection() const {
  if (!m_clipboard->supportsSelection()) return std::nullopt;
  const QMimeData* data = m_clipboard->mimeData(QClipboard::Selection);
  if (data == nullptr || !data->hasText()) return std::nullopt;
  return data->text();
}

void QtSecretClipboard::clearSelection() {
  if (m_clipboard->supportsSelection()) m_clipboard->clear(QClipboard::Selection);
}

// --- ClipboardWipes ----------------------------------------------------------------------------

ClipboardWipes::ClipboardWipes(SecretClipboard& clipboard, ui::TimerSource& timers,
                               const platform::Clock& ticks)
    : m_clipboard(clipboard), m_ticks(ticks), m_timer(timers.makeTimer()) {}

ClipboardWipes::~ClipboardWipes() { wipePendingNow(); }

void ClipboardWipes::schedule(Pending pending) {
  std::erase_if(m_pending, [&](const Pending& p) { return p.guard == pending.guard; });
  m_pending.push_back(std::move(pending));
  // A timer already running keeps its rhythm: starting it anew on every copy could put off the
  // check that other guards' entries wait for.
  if (!m_timer->isActive()) m_timer->start(kCheckInterval, [this] { check(); });
}

void ClipboardWipes::check() {
  const std::uint64_t now = m_ticks.ticksMs();
  std::vector<Pending> due;
  std::erase_if(m_pending, [&](Pending& p) {
    // A deadline equal to now counts as due: copied at tick 5000 with the 60000 ms delay, an entry
    // stays at 64999 and goes at 65000.
    if (p.dueTicks > now) return false;
    due.push_back(std::move(p));
    return true;
  });
  if (m_pending.empty()) m_timer->stop();
  for (const Pending& p : due) wipeClipboardIfUnchanged(p);
}

void ClipboardWipes::wipePendingNow() {
  std::vector<Pending> due = std::move(m_pending);
  m_pending.clear();
  m_timer->stop();
  for (const Pending& p : due) wipeClipboardIfUnchanged(p);
}

void ClipboardWipes::wipeClipboardIfUnchanged(const Pending& pending) {
  // A later copy through the same guard owns the clipboard's fate now.
  if (pending.guard->scheduled != pending.generation) return;
  try {
    if (holds(m_clipboard.readText(), pending.digest)) m_clipboard.writeEmpty();
    if (holds(m_clipboard.readSelection(), pending.digest)) m_clipboard.clearSelection();
  } catch (const std::exception& e) {
    // The entry has already left m_pending, so it is not tried again. Letting the exception out
    // would end the program when the destructor makes this call.
    qCWarning(lcClipboard).noquote()
        << QStringLiteral("공유 코드 클립보드를 지우지 못했습니다: ") + QString::fromUtf8(e.what());
  }
}

// --- ClipboardGuard ----------------------------------------------------------------------------

ClipboardGuard::ClipboardGuard(ClipboardWipes& wipes, std::chrono::milliseconds delay)
    : m_wipes(wipes), m_delay(delay), m_state(std::make_shared<ClipboardWipes::GuardState>()) {}

ClipboardGuard::~ClipboardGuard() { markDisposed(); }

void ClipboardGuard::markDisposed() { m_state->disposed = true; }

QCoro::Task<> ClipboardGuard::copyWithWipe(QString text) {
  if (m_state->disposed) co_return;
  const std::uint64_t generation = ++m_state->generation;
  // The earlier copy's wipe is replaced only once this write succeeded: a failed write leaves
  // the earlier secret on the clipboard, and its wipe must still come.
  m_wipes.m_clipboard.writeSecret(text);
  // A copy started from within writeSecret, say by a handler of the clipboard's change signal, has
  // raised the generation. With 1 here and 2 there, the newer copy's wipe stands and this one
  // schedules nothing.
  if (m_state->generation != generation) co_return;
  m_state->scheduled = generation;
  m_wipes.schedule(
      {.guard = m_state,
       .generation = generation,
       .digest = digestOf(text),
       .dueTicks = m_wipes.m_ticks.ticksMs() + static_cast<std::uint64_t>(m_delay.count())});
}

}  // namespace qela::app
