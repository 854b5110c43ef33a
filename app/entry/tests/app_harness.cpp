/*
 * Runs the real app graph inside a test process against a model service. ServiceWorld makes the
 * service's certificate trusted process-wide and saves the folder variables; each AppInstance then
 * points those variables at its own home, opens the preferences there and builds AppServices with
 * a test picker and a FakeEditor. TLS defaults and environment variables belong to the process, so
 * the variables name the home of the instance made last, and the world has to go after its
 * instances, as its destructor stops the service and restores both.
 */
#include "app_harness.h"

#include <fcntl.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSslCertificate>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "qela/app/ui/translations.h"
#include "qela/fs/atomic_file.h"
#include "qela/preferences/preferences.h"
#include "qela/unique_fd.h"

namespace qela::app::harness {

namespace fs = std::filesystem;

namespace {

// The variables a PC's folders are read from, and where each lies under its home.
constexpr std::pair<const char*, const char*> kFolderVariables[] = {
    {"HOME", ""},
    {"XDG_CONFIG_HOME", ".config"},
    {"XDG_DATA_HOME", ".local/share"},
    {"XDG_CACHE_HOME", ".cache"},
    {"XDG_STATE_HOME", ".local/state"},
    {"XDG_RUNTIME_DIR", "run"},
    {"TMPDIR", "tmp"},
};

}  // namespace

// Must run before anything looks up a user folder, because the variables take effect only for
// later reads. With home /tmp/a, XDG_CACHE_HOME becomes /tmp/a/.cache and TMPDIR becomes
// /tmp/a/tmp. Folders that already exist are kept with their contents, so a second instance on the
// same home finds the first one's files.
void useFreshHome(const fs::path& home) {
  for (const auto& [variable, below] : kFolderVariables) {
    const fs::path folder = home / below;
    fs::create_directories(folder);
    // Replacing the mode gives 0700 whatever the umask or an earlier run left on the folder.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv(variable, folder.c_str(), 1);
  }
}

// --- ServiceWorld ------------------------------------------------------------------------------

// The model's clock is the real one, as the app compares expiry with its own.
ServiceWorld::ServiceWorld() : m_trust(QSslConfiguration::defaultConfiguration()) {
  m_model.setNow(static_cast<std::int64_t>(std::time(nullptr)));
  // The certificate goes into a copy, so m_trust stays as it was for the destructor to restore.
  QSslConfiguration trust = m_trust;
  trust.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(m_service.caPem())));
  QSslConfiguration::setDefaultConfiguration(trust);
  for (const auto& [variable, below] : kFolderVariables) {
    const char* value = std::getenv(variable);
    // An unset variable is kept as nullopt, apart from one set to an empty string, so the
    // destructor can unset the first and set the second.
    m_environment.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
  }
}

ServiceWorld::~ServiceWorld() {
  m_service.stop();
  QSslConfiguration::setDefaultConfiguration(m_trust);
  for (const auto& [variable, value] : m_environment) {
    if (value) {
      ::setenv(variable.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(variable.c_str());
    }
  }
}

void ServiceWorld::addAccount(const Account& account) {
  m_model.addAccount(account.userId, account.email, account.token);
  m_model.setPassword(account.userId, account.password);
  m_phones[account.userId] = std::make_unique<evidence::ApprovalPhone>();
}

// Replaces the user's earlier phone, if there is one, and so ends any reference phoneOf returned
// for it.
void ServiceWorld::addPhone(const std::string& userId) {
  m_phones[userId] = std::make_unique<evidence::ApprovalPhone>();
}

const evidence::ApprovalPhone& ServiceWorld::phoneOf(const std::string& userId) const {
  const auto it = m_phones.find(userId);
  if (it == m_phones.end()) throw std::logic_error("no phone for " + userId);
  return *it->second;
}

ApiClientConfig ServiceWorld::config() const {
  ApiClientConfig config;
  config.baseUrl = QString::fromStdString(m_service.baseUrl());
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(m_service.caPem()));
  return config;
}

std::vector<std::string> ServiceWorld::waitingSessions() const {
  std::vector<std::string> ids;
  for (const auto& s : m_model.sessions()) {
    if (s.status == "WAITING_QR" || s.status == "PENDING_A1") ids.push_back(s.id);
  }
  return ids;
}

// An unknown session or a user without a phone gives false here, so the throw in phoneOf is not
// reached.
bool ServiceWorld::approve(const std::string& sessionId) {
  const auto s = m_model.session(sessionId);
  if (!s || !m_phones.contains(s->userId)) return false;
  return m_model.approve(sessionId, phoneOf(s->userId));
}

std::vector<std::string> ServiceWorld::pendingDevices() const {
  std::vector<std::string> ids;
  for (const auto& d : m_model.devices()) {
    if (d.status == "PENDING") ids.push_back(d.id);
  }
  return ids;
}

// --- ScriptedPicker ----------------------------------------------------------------------------

std::optional<QString> ScriptedPicker::next(const QString& title) {
  titles << title;
  // A script that has run out and a queued nullopt both look like a cancelled dialog to the app.
  // Only the first raises unanswered, which lets a test tell an unexpected dialog from a planned
  // cancel.
  if (answers.empty()) {
    ++unanswered;
    return std::nullopt;
  }
  std::optional<QString> answer = answers.front();
  answers.pop_front();
  return answer;
}

QCoro::Task<std::optional<ui::PickedFile>> ScriptedPicker::pickFile(QWidget*, QString title,
                                                                    QStringList, QString) {
  const std::optional<QString> path = next(title);
  if (!path) co_return std::nullopt;
  co_return ui::PickedFile{QFileInfo(*path).fileName(), *path};
}

// Takes one answer from the script, so the result holds one file at most, and a cancel gives an
// empty list.
QCoro::Task<std::vector<ui::PickedFile>> ScriptedPicker::pickFiles(QWidget*, QString title,
                                                                   QStringList, QString) {
  std::vector<ui::PickedFile> picked;
  if (const std::optional<QString> path = next(title)) {
    picked.push_back(ui::PickedFile{QFileInfo(*path).fileName(), *path});
  }
  co_return picked;
}

QCoro::Task<std::optional<QString>> ScriptedPicker::pickFolder(QWidget*, QString title, QString) {
  co_return next(title);
}

QCoro::Task<std::optional<QString>> ScriptedPicker::pickSavePath(QWidget*, QString title, QString,
                                                                 QString) {
  co_return next(title);
}

QCoro::Task<std::optional<QString>> ScriptedPicker::saveBytes(QWidget*, QString title, QString,
                                                              QByteArray bytes, QString) {
  const std::optional<QString> path = next(title);
  if (!path) co_return std::nullopt;
  const QFileInfo info(*path);
  // The write is made relative to the opened parent folder: for /h/out/a.txt the folder /h/out is
  // opened and the name a.txt is written in it. If the folder cannot be opened, the check of the
  // descriptor below skips the write and SaveFailed is thrown.
  const UniqueFd folder(::open(QFile::encodeName(info.absolutePath()).constData(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const QByteArray name = QFile::encodeName(info.fileName());
  const bool written =
      folder &&
      platform::writeFileAtomicallyAt(
          folder.get(), std::string_view(name.constData(), static_cast<std::size_t>(name.size())),
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                    static_cast<std::size_t>(bytes.size())),
          {.mode = platform::WriteMode::replace, .permissions = 0666})
          .ok();
  if (!written) throw ui::SaveFailed(*path);
  co_return path;
}

// --- FakeEditor --------------------------------------------------------------------------------

Result<platform::LaunchedProgram, platform::LaunchError> FakeEditor::open(const fs::path& file) {
  QELA_TRY(platform::checkOpenable(file));
  opened.push_back(file);
  // The callback runs inside open, after the file is recorded, so an edit it makes is done before
  // the app gets its launch result.
  if (onOpen) onOpen(file);
  return platform::LaunchedProgram::finished(0);
}

// --- AppInstance -------------------------------------------------------------------------------

namespace {

QCoro::Task<> startDetached(AppServices* services) { co_await services->start(); }

}  // namespace

AppInstance::AppInstance(ServiceWorld& world, const fs::path& home)
    : AppInstance(world, home, std::make_unique<ScriptedPicker>()) {}

AppInstance::AppInstance(ServiceWorld& world, const fs::path& home,
                         std::unique_ptr<ui::FilePicker> picker)
    : m_home(home) {
  // The translations go on the one application object that all instances share, so the static
  // initializer installs them once per process.
  static const bool translated = [] {
    ui::installStandardDialogTranslations(*QCoreApplication::instance());
    return true;
  }();
  (void)translated;
  // The home comes before the window and the preferences, since defaultFile and the services' own
  // folder lookups must see this instance's variables.
  useFreshHome(m_home);
  m_window = std::make_unique<host::HostWindow>(host::RuntimeProject{}, m_channels);
  if (!m_window->createWindow()) throw std::runtime_error("the main window was not created");
  auto prefs = platform::FilePreferences::open(platform::FilePreferences::defaultFile());
  if (!prefs.ok()) throw std::runtime_error("the preferences could not be opened");
  auto editor = std::make_unique<FakeEditor>();
  // Null when the test passed a picker of another type. This pointer and m_editor only observe:
  // ownership moves into AppServices below, so neither may be used once the services are
  // destroyed.
  m_picker = dynamic_cast<ScriptedPicker*>(picker.get());
  m_editor = editor.get();
  m_services = new AppServices(*m_window, m_channels, std::move(prefs).value(),
                               AppOutside{.service = world.config(),
                                          .filePicker = std::move(picker),
                                          .copyLauncher = std::move(editor)});
  // Started detached, as the program starts it; it runs on the event loop from here.
  startDetached(m_services);
}

AppInstance::~AppInstance() {
  // As the program ends: the app's view goes when the application quits, then the app's
  // services, then the window (hidden by its close) with the host.
  if (m_services) m_services->closeView();
  m_window->hide();
  // Events already queued are delivered here, while the services their handlers may reach still
  // exist.
  QCoreApplication::processEvents();
  // Deleting the services explicitly also removes them from the window's children, so the window
  // does not delete them again. If they are already gone, deleting null does nothing.
  delete m_services.data();
  m_window.reset();
  // processEvents does not carry out deleteLater requests when no event loop is running, so they
  // are sent here and do not linger into the next instance.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace qela::app::harness
