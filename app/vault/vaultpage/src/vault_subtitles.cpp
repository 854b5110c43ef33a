/*
 * Decrypts logins and cards to get their list subtitles, spread over pool threads.
 * vaultSubtitleSources() first gathers what each item needs, including its key, from the unlocked
 * cache. openVaultSubtitlesOnWorker() then splits these sources into parts, runs
 * openVaultSubtitles() on each and merges the maps, keyed by item id.
 */
#include "qela/app/vaultpage/vault_subtitles.h"

#include <QCoro/QCoroFuture>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/vaultpage/vault_list.h"
#include "qela/ossl.h"
#include "vault_page_log.h"

namespace qela::app {
namespace {

// Fewer items than this open on one worker: a part costs a hand-off.
constexpr std::size_t kItemsPerPart = 1000;

// A part's subtitles or its failure; QFuture would swallow the app's error kinds.
struct PartOutcome {
  std::map<QString, QString> subtitles;
  // Set when the part threw; its subtitles are then empty.
  std::exception_ptr error;
};

// What the parts share; the keys are wiped when the last part lets it go.
struct SubtitleJob {
  // Shared as const, so the parts read it at the same time without a lock.
  std::vector<VaultSubtitleSource> sources;
  QString userId;
};

void logUnreadable(const QString& itemId, const char* what) {
  qCDebug(lcVaultPage).noquote() << QStringLiteral("보관함 항목 ") + itemId +
                                        QString::fromUtf8(what);
}

}  // namespace

// A locked vault yields an empty list. Notes are skipped because they have no subtitle in their
// fields, and items without a cached key because they could not be opened.
std::vector<VaultSubtitleSource> vaultSubtitleSources(const std::vector<VaultItem>& items,
                                                      const VaultItemKeyCache& cache) {
  std::vector<VaultSubtitleSource> sources;
  if (!cache.isVaultUnlocked()) return sources;
  for (const VaultItem& item : items) {
    if (!item.meta || item.meta->type == VaultItemType::note) continue;
    std::optional<SecretBytes> key = cache.vaultItemKey(item.id);
    if (!key) continue;
    sources.push_back({item.id, item.meta->type, item.secret, std::move(*key)});
  }
  return sources;
}

// One unreadable item is logged and skipped so the others still get subtitles. Exceptions other
// than the three caught here end the whole call.
std::map<QString, QString> openVaultSubtitles(std::span<const VaultSubtitleSource> sources,
                                              const QString& userId) {
  std::map<QString, QString> subtitles;
  for (const VaultSubtitleSource& source : sources) {
    try {
      const VaultFields fields =
          openItemSecret(source.secret.toStdString(), source.itemKey.span(), userId, source.id);
      QString subtitle = subtitleFromFields(source.type, fields);
      if (!subtitle.isEmpty()) subtitles.insert_or_assign(source.id, std::move(subtitle));
    } catch (const DecryptError&) {
      logUnreadable(source.id, "의 부제목을 풀지 못했습니다.");
    } catch (const FormatError&) {
      logUnreadable(source.id, "의 내용 형식을 읽지 못했습니다.");
    } catch (const VaultTypeError&) {
      logUnreadable(source.id, "의 내용 형식을 읽지 못했습니다.");
    }
  }
  return subtitles;
}

// Takes its arguments by value: a coroutine keeps them in its frame, where references could dangle
// across a co_await.
QCoro::Task<std::map<QString, QString>> openVaultSubtitlesOnWorker(
    std::vector<VaultSubtitleSource> sources, QString userId) {
  auto job =
      std::make_shared<const SubtitleJob>(SubtitleJob{std::move(sources), std::move(userId)});
  const std::size_t count = job->sources.size();
  // 999 items divide to 0 and are raised to one part; 2500 give two, if the machine has that many
  // threads. The inner max keeps the upper bound at 1 or more, as clamp needs.
  const std::size_t parts = std::clamp<std::size_t>(
      count / kItemsPerPart, 1, static_cast<std::size_t>(std::max(1, QThread::idealThreadCount())));
  std::vector<QFuture<std::shared_ptr<PartOutcome>>> opening;
  opening.reserve(parts);
  for (std::size_t part = 0; part < parts; ++part) {
    // Multiplying before dividing spreads the remainder and leaves no gaps: 3500 items in three
    // parts split at 1166 and 2333, and the last part ends at 3500.
    const std::size_t begin = count * part / parts;
    const std::size_t end = count * (part + 1) / parts;
    // Capturing job by value keeps the sources alive for the span the part works on.
    opening.push_back(QtConcurrent::run(QThreadPool::globalInstance(), [job, begin, end] {
      const ossl::ThreadStateRelease threadState;
      auto outcome = std::make_shared<PartOutcome>();
      try {
        outcome->subtitles =
            openVaultSubtitles(std::span(job->sources).subspan(begin, end - begin), job->userId);
      } catch (...) {
        outcome->error = std::current_exception();
      }
      return outcome;
    }));
  }
  // The last part to end wipes the keys, off the caller's thread.
  job.reset();
  // Parts are awaited in order, so the earliest failing part decides which exception the caller
  // sees. Subtitles merged before it are discarded, and later parts still run to their end.
  std::map<QString, QString> subtitles;
  for (auto& part : opening) {
    const std::shared_ptr<PartOutcome> outcome = co_await part;
    if (outcome->error) std::rethrow_exception(outcome->error);
    // Nodes move over without being copied.
    subtitles.merge(outcome->subtitles);
  }
  co_return subtitles;
}

}  // namespace qela::app
