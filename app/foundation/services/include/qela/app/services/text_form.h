#pragma once
// TextForm: the format check of a text from outside (the service, the phone, the host, a
// field). The whole text must match: QRegularExpression's "$" also matches before one final
// line feed, so a "^…$" pattern lets "value\n" through; here the pattern is anchored at both
// ends of the text as a whole (\A…\z).

#include <QRegularExpression>
#include <QString>
#include <string_view>

namespace qela::app {

class TextForm {
 public:
  // `pattern` carries no anchors of its own.
  explicit TextForm(const QString& pattern, QRegularExpression::PatternOptions options = {})
      : m_re(QRegularExpression::anchoredPattern(pattern), options) {}

  bool matches(const QString& text) const { return m_re.match(text).hasMatch(); }
  bool matches(std::string_view utf8) const {
    return matches(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
  }

 private:
  QRegularExpression m_re;
};

}  // namespace qela::app
