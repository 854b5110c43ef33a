#pragma once
// DeviceCodeDialog: the user compares the device confirmation code of a phone seen for the
// first time (or with a new post-quantum key) with the code the phone shows. Modal; a tap
// outside does not close it, and it has no time limit.

#include <qcoro/qcorotask.h>

#include <QString>

namespace qela::app {

namespace ui {
class DialogCard;
class Navigator;
}  // namespace ui

class DeviceCodeDialog {
 public:
  // The card alone, for a look at it; closes with true ("같습니다") or false ("다릅니다").
  static ui::DialogCard* makeCard(const QString& phoneName, const QString& confirmationCode);
  // True only when the user pressed "같습니다".
  static QCoro::Task<bool> show(ui::Navigator& navigator, QString phoneName,
                                QString confirmationCode);
};

}  // namespace qela::app
