#pragma once
// Copies of share codes and vault secrets that leave the clipboard again. A screen that copies
// secrets owns one ClipboardGuard; the process owns one ClipboardWipes, which holds every
// guard's pending wipe, so a wipe outlives the screen that copied and runs early when the
// program quits or the user signs out.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qela/app/ui/page_timer.h"
#include "qela/clock/clock.h"

class QClipboard;

namespace qela::app {

// The system clipboard as plain text. Implementations throw when the clipboard cannot be
// written or read.
class SecretClipboard {
 public:
  virtual ~SecretClipboard() = default;
  // Puts the text on the clipboard, marked for clipboard histories as a secret.
  virtual void writeSecret(const QString& text) = 0;
  // The clipboard's plain text; none when it holds no text.
  virtual std::optional<QString> readText() const = 0;
  virtual void writeEmpty() = 0;
  // The primary selection (X11), which a selected code in a text field lands in; none where
  // the platform has no selection or it holds no text.
  virtual std::optional<QString> readSelection() const = 0;
  virtual void clearSelection() = 0;
};

// QClipboard of the running QGuiApplication. Copies carry "x-kde-passwordManagerHint: secret",
// which clipboard managers take as "do not keep in the history".
class QtSecretClipboard final : public SecretClipboard {
 public:
  QtSecretClipboard();
  void writeSecret(const QString& text) override;
  std::optional<QString> readText() const override;
  void writeEmpty() override;
  std::optional<QString> readSelection() const override;
  void clearSelection() override;

 private:
  QClipboard* m_clipboard;
};

class ClipboardGuard;

// The pending wipes of every guard. Checks its deadlines on the injected tick clock, which
// counts suspend, so a machine woken after the minute wipes at its first check. Outlives every
// guard made from it; its destruction wipes what is still pending.
class ClipboardWipes {
 public:
  static constexpr std::chrono::milliseconds kCheckInterval{1000};

  ClipboardWipes(SecretClipboard& clipboard, ui::TimerSource& timers, const platform::Clock& ticks);
  ~ClipboardWipes();
  ClipboardWipes(const ClipboardWipes&) = delete;
  ClipboardWipes& operator=(const ClipboardWipes&) = delete;

  // Runs every pending wipe now (at quit and at sign-out): no copied secret outlives the
  // program or the session on the clipboard.
  void wipePendingNow();
  std::size_t pendingCount() const { return m_pending.size(); }

 private:
  friend class ClipboardGuard;
  struct GuardState {
    std::uint64_t generation = 0;  // raised by every copy as it starts
    std::uint64_t scheduled = 0;   // the copy whose wipe is pending
    bool disposed = false;
  };
  struct Pending {
    std::shared_ptr<GuardState> guard;
    std::uint64_t generation;
    QByteArray digest;  // SHA-256 of the copied text: the secret itself is not kept here
    std::uint64_t dueTicks;
  };

  void schedule(Pending pending);
  void check();
  void wipeClipboardIfUnchanged(const Pending& pending);

  SecretClipboard& m_clipboard;
  const platform::Clock& m_ticks;
  std::unique_ptr<ui::RepeatingTimer> m_timer;
  std::vector<Pending> m_pending;
};

// One screen's copies: each copy replaces the guard's pending wipe, which empties the clipboard
// after the delay only if it still holds exactly that text. A copy made before the screen went
// away is still wiped.
class ClipboardGuard {
 public:
  static constexpr std::chrono::milliseconds kDefaultDelay{60'000};

  explicit ClipboardGuard(ClipboardWipes& wipes, std::chrono::milliseconds delay = kDefaultDelay);
  // Marks the guard disposed; its pending wipe stays with the ClipboardWipes.
  ~ClipboardGuard();
  ClipboardGuard(const ClipboardGuard&) = delete;
  ClipboardGuard& operator=(const ClipboardGuard&) = delete;

  // Puts the text on the clipboard and schedules its wipe; nothing once disposed. A failed
  // write reaches the caller and schedules nothing.
  QCoro::Task<> copyWithWipe(QString text);
  // Copies nothing more; neither cancels the pending wipe nor touches the clipboard.
  void markDisposed();
  bool isDisposed() const { return m_state->disposed; }

 private:
  ClipboardWipes& m_wipes;
  std::chrono::milliseconds m_delay;
  std::shared_ptr<ClipboardWipes::GuardState> m_state;
};

}  // namespace qela::app
