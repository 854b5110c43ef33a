/*
 * A one-way latch: waiters suspend until open() emits opened(); later ones pass straight through.
 */
#include "qela/app/services/serial_gate.h"

#include <qcoro/qcorosignal.h>

namespace qela::app {

void SerialGate::open() {
  if (m_open) return;
  m_open = true;
  Q_EMIT opened();
}

QCoro::Task<> SerialGate::wait() {
  if (m_open) co_return;
  co_await qCoro(this, &SerialGate::opened);
}

}  // namespace qela::app
