#include "qela/preferences/preferences.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "qela/fs/guarded_file.h"
#include "qela/json_text.h"
#include "qela/paths/xdg_paths.h"

namespace qela::platform {
namespace {

using nlohmann::json;

PreferencesError fromFileError(FileError e) {
  switch (e) {
    case FileError::io:
      return PreferencesError::io;
    case FileError::permission:
      return PreferencesError::permission;
    case FileError::tooLarge:
      return PreferencesError::corrupt;
    case FileError::exists:  // only never-replacing writes report it; these replace
      return PreferencesError::io;
  }
  return PreferencesError::io;
}

// JSON keeps the five kinds apart by itself: integers and doubles stay distinct in nlohmann's
// model, and a double is always written with a fraction or exponent.
std::optional<PreferenceValue> fromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return PreferenceValue(j.get<bool>());
    case json::value_t::number_integer:
      return PreferenceValue(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return PreferenceValue(static_cast<std::int64_t>(u));
    }
    case json::value_t::number_float:
      return PreferenceValue(j.get<double>());
    case json::value_t::string:
      return PreferenceValue(j.get<std::string>());
    case json::value_t::array: {
      std::vector<std::string> list;
      for (const auto& e : j) {
        if (!e.is_string()) return std::nullopt;
        list.push_back(e.get<std::string>());
      }
      return PreferenceValue(std::move(list));
    }
    default:
      return std::nullopt;
  }
}

json toJson(const PreferenceValue& v) {
  return std::visit([](const auto& x) { return json(x); }, v);
}

// Checked before a change is taken in, so that a write on the writer's thread cannot fail on
// it: JSON has no form for a non-finite double, and text must be UTF-8.
bool storable(const std::string& key, const PreferenceValue& value) {
  if (!isStrictUtf8(key)) return false;
  if (const auto* d = std::get_if<double>(&value)) return std::isfinite(*d);
  if (const auto* text = std::get_if<std::string>(&value)) return isStrictUtf8(*text);
  if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
    for (const std::string& item : *list) {
      if (!isStrictUtf8(item)) return false;
    }
  }
  return true;
}

// How long changes nobody waits for may wait for others to share their write: four times as
// long as the last write took, within these bounds. The file of a batch of thousands of paths is
// a megabyte and more, so on a slow disk its rewrites keep to a fifth of the disk's time; the
// upper bound keeps what a crash could lose short on a disk that takes seconds a write.
constexpr std::chrono::milliseconds kGatherFor{100};
constexpr std::chrono::milliseconds kGatherAtMost{2000};
constexpr int kGatherPerWrite = 4;

}  // namespace

struct FilePreferences::Batch {
  std::uint64_t sequence = 0;
  // In order; a value of none removes its key.
  std::vector<std::pair<std::string, std::optional<PreferenceValue>>> changes;
  // Its caller waits and reports a failure, so its changes must then be as if never made.
  bool undoOnFailure = false;
};

// The one thread that writes the file. It takes every batch queued since its last write into
// one write, so writes never overlap or overtake each other and a burst of changes costs a few
// writes. It keeps the members of the file's text, so a large value that did not change is not
// escaped again for each write.
class FilePreferences::Writer {
 public:
  Writer(std::filesystem::path file, Members members)
      : m_file(std::move(file)), m_members(std::move(members)), m_thread([this] { run(); }) {}

  ~Writer() {
    {
      const std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_queued.notify_one();
    m_thread.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  PreferencesWrite enqueue(Batch batch) {
    const std::lock_guard lock(m_mutex);
    batch.sequence = ++m_lastSequence;
    const PreferencesWrite write{batch.sequence};
    m_queue.push_back(std::move(batch));
    m_queued.notify_one();
    return write;
  }

  Status<PreferencesError> wait(PreferencesWrite write) const {
    std::unique_lock lock(m_mutex);
    // Somebody waits now: the writer stops gathering.
    ++m_waiting;
    m_queued.notify_one();
    m_tried.wait(lock, [&] { return m_triedUpTo >= write.sequence; });
    --m_waiting;
    if (m_durableUpTo >= write.sequence) return {};
    return Err{m_lastError};
  }

 private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_queued.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
      if (m_queue.empty()) return;  // stopping, with nothing left to write
      // Changes nobody waits for gather a moment first: a batch of files records a path every
      // few milliseconds, and each write costs a rewrite and two fsyncs, which the containers'
      // own fsyncs wait behind. A change somebody waits for is written at once.
      const auto gather = std::clamp<std::chrono::steady_clock::duration>(
          kGatherPerWrite * m_lastWriteTook, kGatherFor, kGatherAtMost);
      m_queued.wait_for(lock, gather, [&] {
        return m_stopping || m_waiting > 0 ||
               std::any_of(m_queue.begin(), m_queue.end(),
                           [](const Batch& b) { return b.undoOnFailure; });
      });
      // A batch whose caller waits ends its write, so a failure takes back only its changes.
      std::vector<Batch> batches;
      while (!m_queue.empty()) {
        batches.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
        if (batches.back().undoOnFailure) break;
      }
      lock.unlock();
      const auto started = std::chrono::steady_clock::now();
      const Status<PreferencesError> written = write(batches);
      m_lastWriteTook = std::chrono::steady_clock::now() - started;
      lock.lock();
      m_triedUpTo = batches.back().sequence;
      if (written.ok()) {
        m_durableUpTo = m_triedUpTo;
      } else {
        m_lastError = written.error();
      }
      m_tried.notify_all();
    }
  }

  Status<PreferencesError> write(const std::vector<Batch>& batches) {
    // Only a batch somebody waits for is taken back on failure, and it ends the write (see
    // `run`): the background changes before it stay, for the next write to store.
    const bool undo = batches.back().undoOnFailure;
    const auto waited = undo ? std::prev(batches.end()) : batches.end();
    takeIn(batches.begin(), waited);
    std::vector<std::pair<std::string, std::optional<std::string>>> before;
    if (undo) {
      for (const auto& [key, value] : waited->changes) {
        const auto it = m_members.find(key);
        before.emplace_back(key, it == m_members.end() ? std::nullopt : std::optional(it->second));
      }
    }
    takeIn(waited, batches.end());
    const Status<PreferencesError> status = writeFile();
    if (!status.ok()) {
      for (auto it = before.rbegin(); it != before.rend(); ++it) {
        if (it->second) {
          m_members.insert_or_assign(it->first, std::move(*it->second));
        } else {
          m_members.erase(it->first);
        }
      }
    }
    return status;
  }

  // The batches' changes into the members. Only a key's last value reaches the file, so only
  // that one is escaped: a batch of files changes the same path maps, of a megabyte and more,
  // dozens of times between two writes.
  void takeIn(std::vector<Batch>::const_iterator first, std::vector<Batch>::const_iterator end) {
    std::map<std::string_view, const std::optional<PreferenceValue>*> last;
    for (auto batch = first; batch != end; ++batch) {
      for (const auto& [key, value] : batch->changes) last.insert_or_assign(key, &value);
    }
    for (const auto& [key, value] : last) {
      const auto it = m_members.find(key);
      if (!*value) {
        if (it != m_members.end()) m_members.erase(it);
      } else if (it != m_members.end()) {
        it->second = memberText(it->first, **value);
      } else {
        m_members.emplace(std::string(key), memberText(std::string(key), **value));
      }
    }
  }

  // The compact dump of the whole object: '{', the members in key order joined by ',', '}'.
  Status<PreferencesError> writeFile() const {
    std::size_t size = 2;
    for (const auto& [key, member] : m_members) size += member.size() + 1;
    std::string text;
    text.reserve(size);
    text += '{';
    for (const auto& [key, member] : m_members) {
      if (text.size() > 1) text += ',';
      text += member;
    }
    text += '}';
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    auto written = writeFileAtomically(m_file, std::span<const std::uint8_t>(p, text.size()));
    if (!written.ok()) return Err{fromFileError(written.error())};
    return {};
  }

  const std::filesystem::path m_file;
  Members m_members;  // the writer thread's alone once it runs
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_queued;
  mutable std::condition_variable m_tried;
  mutable int m_waiting = 0;  // callers in `wait`
  std::deque<Batch> m_queue;
  std::uint64_t m_lastSequence = 0;
  std::uint64_t m_triedUpTo = 0;
  std::uint64_t m_durableUpTo = 0;
  PreferencesError m_lastError = PreferencesError::io;
  bool m_stopping = false;
  std::chrono::steady_clock::duration m_lastWriteTook{};  // the writer thread's alone
  std::thread m_thread;  // last: it starts once everything it uses stands
};

FilePreferences::FilePreferences(std::filesystem::path file, Values values, Members members)
    : m_values(std::move(values)),
      m_writer(std::make_unique<Writer>(std::move(file), std::move(members))) {}

FilePreferences::~FilePreferences() = default;

std::filesystem::path FilePreferences::defaultFile() {
  // Without a home folder there is no place of the user's: an empty path fails to open.
  auto paths = XdgPaths::resolve(XdgEnvironment::current());
  return paths ? paths->configHome() / "QELA" / "preferences.json" : std::filesystem::path();
}

Result<std::unique_ptr<FilePreferences>, PreferencesError> FilePreferences::open(
    std::filesystem::path file) {
  auto read = readPrivateFile(file, kMaxFileBytes);
  if (!read.ok()) return Err{fromFileError(read.error())};
  Values values;
  Members members;
  if (read->has_value()) {
    const auto& bytes = **read;
    json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Err{PreferencesError::corrupt};
    for (const auto& [key, j] : doc.items()) {
      auto v = fromJson(j);
      if (!v) return Err{PreferencesError::corrupt};
      // The parser takes only UTF-8 text, so the value is storable as it stands.
      members.emplace(key, memberText(key, *v));
      values.emplace(key, std::move(*v));
    }
  }
  return std::unique_ptr<FilePreferences>(
      new FilePreferences(std::move(file), std::move(values), std::move(members)));
}

std::optional<PreferenceValue> FilePreferences::get(std::string_view key) const {
  auto it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  return it->second;
}

Status<PreferencesError> FilePreferences::set(std::string_view key, PreferenceValue value) {
  PreferenceChanges one;
  one.emplace_back(std::string(key), std::move(value));
  return setValues(std::move(one));
}

Status<PreferencesError> FilePreferences::setValues(PreferenceChanges changes) {
  Batch batch;
  batch.undoOnFailure = true;
  for (auto& [key, value] : changes) {
    if (!storable(key, value)) return Err{PreferencesError::invalid};
    batch.changes.emplace_back(std::move(key), std::move(value));
  }
  return writeNow(std::move(batch));
}

Result<PreferencesWrite, PreferencesError> FilePreferences::setValuesInBackground(
    PreferenceChanges changes) {
  for (const auto& [key, value] : changes) {
    if (!storable(key, value)) return Err{PreferencesError::invalid};
  }
  Batch batch;
  ++m_changeCount;
  for (auto& [key, value] : changes) {
    m_values.insert_or_assign(key, value);
    batch.changes.emplace_back(std::move(key), std::move(value));
  }
  return m_writer->enqueue(std::move(batch));
}

Status<PreferencesError> FilePreferences::waitWritten(PreferencesWrite write) const {
  return m_writer->wait(write);
}

Status<PreferencesError> FilePreferences::remove(std::string_view key) {
  if (m_values.find(key) == m_values.end()) return {};
  Batch batch;
  batch.undoOnFailure = true;
  batch.changes.emplace_back(std::string(key), std::nullopt);
  return writeNow(std::move(batch));
}

Status<PreferencesError> FilePreferences::writeNow(Batch batch) {
  QELA_TRY(m_writer->wait(m_writer->enqueue(batch)));
  ++m_changeCount;
  for (auto& [key, value] : batch.changes) {
    if (value) {
      m_values.insert_or_assign(std::move(key), std::move(*value));
    } else if (const auto it = m_values.find(key); it != m_values.end()) {
      m_values.erase(it);
    }
  }
  return {};
}

std::vector<std::string> FilePreferences::keys() const {
  std::vector<std::string> out;
  out.reserve(m_values.size());
  for (const auto& [k, v] : m_values) out.push_back(k);
  return out;
}

std::string FilePreferences::memberText(const std::string& key, const PreferenceValue& value) {
  // Texts are escaped by the app's own writer, the same bytes as the JSON library's compact
  // dump and several times faster: a stored map of thousands of paths is escaped for each write.
  std::string member;
  const auto* text = std::get_if<std::string>(&value);
  member.reserve(key.size() + (text != nullptr ? text->size() : 0) + 16);
  appendJsonString(member, key);
  member += ':';
  if (text != nullptr) {
    appendJsonString(member, *text);
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
    member += '[';
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) member += ',';
      appendJsonString(member, (*list)[i]);
    }
    member += ']';
  } else {
    member += toJson(value).dump();  // a bool or a number
  }
  return member;
}

}  // namespace qela::platform
