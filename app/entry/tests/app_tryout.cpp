// Not a test: the whole app as a new user meets it, for trying it out under Xvfb. Two PCs run
// side by side in one process against the service model, the owner's window at the left and
// the recipient's at the right, with the accounts printed at start; a new account can be signed
// up as well. Each account's phone approves every session, every new PC and every work-unlock
// request by itself a second after it was asked. The file choosers are the program's own
// dialogs, answered by the person trying it: sample files (a folder of documents, a PDF, a CSV
// of passwords) wait in the owner's home, and exports are passed on through a shared folder. A
// third window stands for the service's side: the mail each account was sent (codes to type,
// work-unlock QR codes saved as images to choose) and a switch of each account's work lock.
// The owner's editor adds a line to each copy it is given, so a save follows.
// With "smallest" both windows start at the smallest size the app allows. Qt's own texts speak
// Korean as in the program.
//   qela_app_tryout [seconds [smallest]]   (default 600)

#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string_view>

#include "app_harness.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/qr_widget.h"
#include "qela/app/ui/translations.h"

namespace {

using namespace qela::app::harness;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void writePdf(const fs::path& path) {
  QPdfWriter writer(QString::fromStdString(path.string()));
  QPainter painter(&writer);
  QFont font = painter.font();
  font.setPointSize(28);
  painter.setFont(font);
  painter.drawText(QPointF(400, 1200), QStringLiteral("2026 분기 안내서"));
  font.setPointSize(12);
  painter.setFont(font);
  painter.drawText(QPointF(400, 2000), QStringLiteral("이 문서는 QELA 뷰어 확인용 예시입니다."));
}

// Xvfb runs no window manager to give a minimised window back: a click into it does here.
class RestoreOnClick final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(watched);
    QWidget* window = widget != nullptr ? widget->window() : nullptr;
    if (window != nullptr && event->type() == QEvent::MouseButtonPress && window->isMinimized()) {
      window->showNormal();
      window->activateWindow();
    }
    return QObject::eventFilter(watched, event);
  }
};

QString purposeLabel(const std::string& purpose) {
  if (purpose == "VERIFY_EMAIL") return QStringLiteral("가입 인증 코드");
  if (purpose == "PASSWORD_RESET") return QStringLiteral("비밀번호 재설정 코드");
  if (purpose == "REGISTER_DEVICE") return QStringLiteral("기기 등록 코드");
  if (purpose == "WORK_UNLOCK") return QStringLiteral("작업 잠금 풀기 QR");
  return QString::fromStdString(purpose);
}

// A QR code of the text as an image file, as a mail's picture saved by its reader.
void writeQrImage(const std::string& text, const fs::path& path) {
  const qela::app::ui::QrMatrix qr = qela::app::ui::encodeQr(
      QByteArray::fromStdString(text), qela::app::ui::QrErrorCorrection::medium);
  constexpr int kModule = 8;
  constexpr int kQuiet = 4;
  QImage image((qr.width + 2 * kQuiet) * kModule, (qr.width + 2 * kQuiet) * kModule,
               QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < qr.width; ++y) {
    for (int x = 0; x < qr.width; ++x) {
      if (qr.isDark(x, y)) {
        painter.fillRect((x + kQuiet) * kModule, (y + kQuiet) * kModule, kModule, kModule,
                         Qt::black);
      }
    }
  }
  painter.end();
  image.save(QString::fromStdString(path.string()));
}

// The service's side of the try-out: the mail every account was sent, newest last (a
// work-unlock QR also saved as an image in the mail folder), and for each account a switch
// of its work lock, as the account's administrator would set it.
class ServiceDesk final : public QWidget {
 public:
  ServiceDesk(ServiceWorld& world, fs::path mailFolder)
      : m_world(world), m_mailFolder(std::move(mailFolder)) {
    setWindowTitle(QStringLiteral("시험용 서비스 (QELA 밖)"));
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(QStringLiteral("받은 메일"), this));
    m_mails = new QListWidget(this);
    column->addWidget(m_mails, 1);
    column->addWidget(new QLabel(QStringLiteral("계정의 작업 잠금 (관리자 설정)"), this));
    m_locks = new QVBoxLayout;
    column->addLayout(m_locks);
    resize(640, 320);
  }

  void refresh() {
    const auto mails = m_world.model().mails();
    for (; m_shown < mails.size(); ++m_shown) {
      const auto& mail = mails[m_shown];
      QString line =
          QDateTime::fromSecsSinceEpoch(mail.sentAt).toString(QStringLiteral("HH:mm:ss")) +
          QStringLiteral("  ") + QString::fromStdString(mail.to) + QStringLiteral(" · ") +
          purposeLabel(mail.purpose) + QStringLiteral(": ");
      if (mail.purpose == "WORK_UNLOCK") {
        const fs::path image =
            m_mailFolder / ("작업잠금-QR-" + std::to_string(m_shown + 1) + ".png");
        writeQrImage(mail.text, image);
        line += QString::fromStdString(image.string());
      } else {
        line += QString::fromStdString(mail.text);
      }
      m_mails->addItem(line);
      m_mails->scrollToBottom();
    }
    for (const auto& account : m_world.model().accounts()) {
      QPushButton*& button = m_lockButtons[account.userId];
      if (button == nullptr) {
        button = new QPushButton(this);
        const std::string user = account.userId;
        connect(button, &QPushButton::clicked, this, [this, user] {
          auto settings = m_world.model().workLockSettings(user);
          settings.enforced = !settings.enforced;
          m_world.model().setWorkLockSettings(user, settings);
          refresh();
        });
        m_locks->addWidget(button);
      }
      const bool on = m_world.model().workLockSettings(account.userId).enforced;
      button->setText(QString::fromStdString(account.email) +
                      (on ? QStringLiteral(": 작업 잠금 사용 중 (끄기)")
                          : QStringLiteral(": 작업 잠금 안 씀 (켜기)")));
    }
  }

 private:
  ServiceWorld& m_world;
  fs::path m_mailFolder;
  QListWidget* m_mails = nullptr;
  QVBoxLayout* m_locks = nullptr;
  std::size_t m_shown = 0;
  std::map<std::string, QPushButton*> m_lockButtons;
};

// The program's own file dialogs, opening in this PC's home: both PCs share one process, whose
// HOME names the PC made last.
class HomeFilePicker final : public qela::app::ui::FilePicker {
 public:
  explicit HomeFilePicker(const fs::path& home) : m_home(QString::fromStdString(home.string())) {}

  QCoro::Task<std::optional<qela::app::ui::PickedFile>> pickFile(QWidget* over, QString title,
                                                                 QStringList extensions,
                                                                 QString startFolder) override {
    return m_dialogs.pickFile(over, std::move(title), std::move(extensions), start(startFolder));
  }
  QCoro::Task<std::vector<qela::app::ui::PickedFile>> pickFiles(QWidget* over, QString title,
                                                                QStringList extensions,
                                                                QString startFolder) override {
    return m_dialogs.pickFiles(over, std::move(title), std::move(extensions), start(startFolder));
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget* over, QString title,
                                                 QString startFolder) override {
    return m_dialogs.pickFolder(over, std::move(title), start(startFolder));
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget* over, QString title, QString suggestedName,
                                                QByteArray bytes, QString startFolder) override {
    return m_dialogs.saveBytes(over, std::move(title), std::move(suggestedName), std::move(bytes),
                               start(startFolder));
  }
  QCoro::Task<std::optional<QString>> pickSavePath(QWidget* over, QString title,
                                                   QString suggestedName,
                                                   QString startFolder) override {
    return m_dialogs.pickSavePath(over, std::move(title), std::move(suggestedName),
                                  start(startFolder));
  }

 private:
  QString start(const QString& folder) const {
    return folder.isEmpty() || folder == qela::app::ui::userHomeFolder() ? m_home : folder;
  }

  QString m_home;
  qela::app::ui::QtFilePicker m_dialogs;
};

// Every account has a phone that approves: a signed-up one gets its phone on first sight, as
// its user's phone app signs in with the same address and becomes the account's first device.
void givePhones(ServiceWorld& world) {
  for (const auto& account : world.model().accounts()) {
    if (world.hasPhone(account.userId)) continue;
    world.addPhone(account.userId);
    qela::testing::ServerModel::Device phone;
    phone.name = QStringLiteral("내 휴대폰").toStdString();
    phone.platform = "ANDROID";
    phone.status = "ACTIVE";
    phone.userId = account.userId;
    world.model().addDevice(phone);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  qela::app::ui::installStandardDialogTranslations(application);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const bool smallest = argc > 2 && std::string_view(argv[2]) == "smallest";
  const fs::path root = fs::temp_directory_path() / "qela-tryout";
  fs::remove_all(root);
  const fs::path samples = root / "owner-pc" / "문서";
  const fs::path exchange = root / "주고받기";
  const fs::path mailFolder = root / "메일";
  fs::create_directories(samples / "3분기 자료");
  fs::create_directories(exchange);
  fs::create_directories(mailFolder);
  std::ofstream(samples / "3분기 자료" / "회의록.txt") << "3분기 회의록 초안\n";
  std::ofstream(samples / "3분기 자료" / "예산.txt") << "3분기 예산 메모\n";
  writePdf(samples / "3분기 자료" / "분기 안내서.pdf");
  std::ofstream(samples / "다른 앱 비밀번호.csv")
      << "name,url,username,password\n"
         "사내 메일,https://mail.example.com,kim,mail-pass-2026\n"
         "쇼핑,https://shop.example.com,kim.shop,shop-pass-77\n";

  ServiceWorld world;
  const Account owner{"u1", "kim@example.com", "token-kim", "kim-password-1"};
  const Account recipient{"u2", "lee@example.com", "token-lee", "lee-password-1"};
  world.addAccount(owner);
  world.addAccount(recipient);
  givePhones(world);

  // The program's own file dialogs: the person trying it answers every chooser.
  AppInstance ownerPc(world, root / "owner-pc",
                      std::make_unique<HomeFilePicker>(root / "owner-pc"));
  AppInstance recipientPc(world, root / "recipient-pc",
                          std::make_unique<HomeFilePicker>(root / "recipient-pc"));
  ownerPc.editor().onOpen = [](const fs::path& copy) {
    QTimer::singleShot(1500,
                       [copy] { std::ofstream(copy, std::ios::app) << "편집기에서 더한 줄\n"; });
  };
  ServiceDesk desk(world, mailFolder);
  desk.move(10, 760);
  desk.show();
  RestoreOnClick restore;
  application.installEventFilter(&restore);
  ownerPc.window().move(10, 10);
  ownerPc.window().show();
  recipientPc.window().move(1300, 10);
  recipientPc.window().show();
  if (smallest) {
    // As small as each window lets itself be made.
    ownerPc.window().resize(1, 1);
    recipientPc.window().resize(1, 1);
  }

  std::fprintf(stderr,
               "accounts: %s / %s (left PC), %s / %s (right PC), or sign up a new one\n"
               "PC lock: any PIN\n"
               "files to protect: %s (a folder, a PDF, a CSV of passwords to import)\n"
               "pass exports on through: %s\n"
               "mailed codes and work-unlock QR images: the service window (images in %s)\n",
               owner.email.c_str(), owner.password.c_str(), recipient.email.c_str(),
               recipient.password.c_str(), samples.c_str(), exchange.c_str(), mailFolder.c_str());

  // The phones: whatever has waited a second is approved.
  std::map<std::string, Clock::time_point> firstSeen;
  QTimer phones;
  QObject::connect(&phones, &QTimer::timeout, &phones, [&] {
    // The service's clock follows the real one, so the history shows when things happened.
    world.model().setNow(static_cast<std::int64_t>(std::time(nullptr)));
    const auto now = Clock::now();
    const auto due = [&](const std::string& key) {
      const auto [it, inserted] = firstSeen.emplace(key, now);
      return !inserted && now - it->second >= std::chrono::seconds(1);
    };
    for (const std::string& id : world.waitingSessions()) {
      if (due("session:" + id)) (void)world.approve(id);
    }
    for (const std::string& id : world.pendingDevices()) {
      if (due("device:" + id)) (void)world.model().phoneApprovesDevice(id);
    }
    for (const auto& request : world.model().workUnlockRequests()) {
      if (request.status == "PENDING" && due("work:" + request.id)) {
        (void)world.model().phoneApprovesWorkUnlock(request.id);
      }
    }
    givePhones(world);
    desk.refresh();
  });
  phones.start(250);
  // exit, not quit: quit asks the windows first, and each window's close runs its own cleanup.
  QTimer::singleShot(std::chrono::seconds(seconds), &application,
                     [] { QCoreApplication::exit(0); });
  const int code = QApplication::exec();
  phones.stop();
  return code;
}
