#pragma once
// Pieces of the screens shown before or around sign-in: the page frame with its hero panel,
// the brand heading, the dismissible error banner, the Korean-input warning under password
// fields and the centred message panel of empty lists.

#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "qela/app/ui/components.h"

class QToolButton;
class QVBoxLayout;

namespace qela::app::ui {

class BrandHeader final : public QWidget {
 public:
  explicit BrandHeader(bool compact, QWidget* parent = nullptr);
  bool isCompact() const { return m_compact; }

 private:
  bool m_compact;
};

struct AuthPageFrameOptions {
  QWidget* child = nullptr;
  QWidget* header = nullptr;
  bool compact = false;
  // Pushes the settings page; given only while the session holds an access token.
  Action openAccount{};
};

class AuthPageFrame final : public QWidget {
 public:
  static constexpr int kWideLayout = 900;
  static constexpr int kMaxRowWidth = 1040;
  static constexpr int kMaxCardWidth = 440;
  static constexpr int kNarrowCard = 400;

  explicit AuthPageFrame(AuthPageFrameOptions options, QWidget* parent = nullptr);

  bool isWideLayout() const { return m_wide; }
  bool hasAccountButton() const { return m_accountButton != nullptr; }
  // The brand heading of the narrow layout, or none.
  BrandHeader* brandHeader() const { return m_brandHeader; }
  QWidget* heroPanel() const { return m_hero; }
  // The white card around the child.
  QWidget* card() const { return m_card; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layOut(int width);

  AuthPageFrameOptions m_options;
  QToolButton* m_accountButton = nullptr;
  QWidget* m_area;
  QWidget* m_card;
  QWidget* m_hero = nullptr;
  BrandHeader* m_brandHeader = nullptr;
  QPointer<QWidget> m_layoutHost;
  int m_laidOutFor = -1;
  bool m_wide = false;
};

class ErrorBanner final : public QWidget {
 public:
  ErrorBanner(const QString& message, Action onClose, QWidget* parent = nullptr);
  // An empty message hides the banner so it takes no space.
  void setMessage(const QString& message);
  QString message() const { return m_message; }
  bool hasCloseButton() const { return m_closeButton != nullptr; }
  QToolButton* closeButton() const { return m_closeButton; }

 private:
  void rebuild();

  QString m_message;
  Action m_onClose;
  QToolButton* m_closeButton = nullptr;
  QWidget* m_content = nullptr;
};

class HangulInputNotice final : public QWidget {
 public:
  static bool containsHangul(const QString& text);

  explicit HangulInputNotice(const QList<QLineEdit*>& fields, QWidget* parent = nullptr);
  bool isShowing() const { return !isHidden(); }

 private:
  void refresh();

  QList<QPointer<QLineEdit>> m_fields;
};

class MessagePanel final : public QWidget {
 public:
  MessagePanel(Icon icon, const QString& title, const QString& message, QWidget* action = nullptr,
               QWidget* parent = nullptr);
};

}  // namespace qela::app::ui
