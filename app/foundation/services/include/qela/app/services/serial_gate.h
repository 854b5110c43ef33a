#pragma once
// SerialGate: one link of a serial queue. A step waits for the gate of the step before it;
// its own gate opens when it ends, whether it succeeded or failed.

#include <qcoro/qcorotask.h>

#include <QObject>

namespace qela::app {

class SerialGate : public QObject {
  Q_OBJECT
 public:
  bool isOpen() const { return m_open; }
  void open();
  QCoro::Task<> wait();

 Q_SIGNALS:
  void opened();

 private:
  bool m_open = false;
};

}  // namespace qela::app
