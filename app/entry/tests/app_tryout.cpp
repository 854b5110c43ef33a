// Not a test: the whole app as a new user meets it, for trying it out under Xvfb. Two PCs run
// side by side in one process against the service model, the owner's window at the left and
// the recipient's at the right; each account's phone approves every session and every new PC
// by itself a second after it was asked. The file choosers answer in a fixed order (printed at
// start), and the owner's editor adds a line to each copy it is given, so a save follows.
// With "smallest" both windows start at the smallest size the app allows. Qt's own texts speak
// Korean as in the program.
//   qela_app_tryout [seconds [smallest]]   (default 600)

#include <QApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string_view>

#include "app_harness.h"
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

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  qela::app::ui::installStandardDialogTranslations(application);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const bool smallest = argc > 2 && std::string_view(argv[2]) == "smallest";
  const fs::path root = fs::temp_directory_path() / "qela-tryout";
  fs::remove_all(root);
  fs::create_directories(root / "documents");
  fs::create_directories(root / "outbox");
  std::ofstream(root / "documents" / "회의록.txt") << "3분기 회의록 초안\n";
  writePdf(root / "documents" / "분기 안내서.pdf");

  ServiceWorld world;
  const Account owner{"u1", "kim@example.com", "token-kim", "kim-password-1"};
  const Account recipient{"u2", "lee@example.com", "token-lee", "lee-password-1"};
  world.addAccount(owner);
  world.addAccount(recipient);

  AppInstance ownerPc(world, root / "owner-pc");
  AppInstance recipientPc(world, root / "recipient-pc");
  const auto queue = [](AppInstance& pc, std::initializer_list<fs::path> paths) {
    for (const fs::path& p : paths) pc.picker().answers.push_back(QString::fromStdString(p));
  };
  queue(ownerPc, {root / "documents" / "회의록.txt", root / "documents" / "분기 안내서.pdf",
                  root / "outbox" / "회의록.txt.qela", root / "outbox" / "분기 안내서.pdf.qela"});
  queue(recipientPc,
        {root / "outbox" / "회의록.txt.qela", root / "outbox" / "분기 안내서.pdf.qela"});
  ownerPc.editor().onOpen = [](const fs::path& copy) {
    QTimer::singleShot(1500,
                       [copy] { std::ofstream(copy, std::ios::app) << "편집기에서 더한 줄\n"; });
  };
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
               "owner: %s / %s (left)\nrecipient: %s / %s (right)\nPC lock: any PIN\n"
               "owner's choosers answer: 회의록.txt, 분기 안내서.pdf, then the two exports\n"
               "recipient's choosers answer: the two exports\n",
               owner.email.c_str(), owner.password.c_str(), recipient.email.c_str(),
               recipient.password.c_str());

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
  });
  phones.start(250);
  // exit, not quit: quit asks the windows first, and each window's close runs its own cleanup.
  QTimer::singleShot(std::chrono::seconds(seconds), &application,
                     [] { QCoreApplication::exit(0); });
  const int code = QApplication::exec();
  phones.stop();
  return code;
}
