#pragma once
// The check every page makes after a co_await before it touches itself: the widget still exists
// and still lies inside a navigator (a popped page or closed dialog is detached at once, even
// though it is deleted only later).

#include <QPointer>
#include <QWidget>

#include "qela/app/ui/navigator.h"

namespace qela::app::ui {

class StillShown {
 public:
  explicit StillShown(QWidget* widget) : m_widget(widget) {}
  bool operator()() const { return m_widget && Navigator::of(m_widget) != nullptr; }
  explicit operator bool() const { return (*this)(); }

 private:
  QPointer<QWidget> m_widget;
};

}  // namespace qela::app::ui
