#pragma once
// The buttons and texts the two work-lock screens are built of, named for their tests.

#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <functional>
#include <utility>

#include "qela/app/ui/card_button.h"

namespace qela::app::work_lock_parts {

// A state's main action is filled, a second choice outlined, a change of path a text button.
enum class Look { filled, outlined, text };

inline QPushButton* button(const QString& text, const QString& name, Look look,
                           std::function<void()> onClick) {
  QPushButton* b = look == Look::outlined ? ui::outlinedButton(text, nullptr)
                                          : ui::cardButton(text, look == Look::filled, nullptr);
  b->setObjectName(name);
  QObject::connect(b, &QPushButton::clicked, b, [onClick = std::move(onClick)] { onClick(); });
  return b;
}

inline QLabel* label(const QString& text, const QString& name, const QString& style = {}) {
  auto* l = new QLabel(text);
  l->setObjectName(name);
  l->setWordWrap(true);
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

}  // namespace qela::app::work_lock_parts
