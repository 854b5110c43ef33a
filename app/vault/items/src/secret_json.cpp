/*
 * Builds JSON text in a SecretBytes buffer that grows as needed, so text leaves it in wiped
 * memory. Writes end in put or raw, which reserve room first, and take hands out the bytes and
 * leaves an empty writer ready for another document.
 */
#include "qela/app/items/secret_json.h"

#include <algorithm>
#include <cstring>

namespace qela::app {

SecretJsonWriter::SecretJsonWriter(std::size_t expected)
    : m_buffer(std::max<std::size_t>(expected, 16)) {}

void SecretJsonWriter::reserve(std::size_t extra) {
  if (m_length + extra <= m_buffer.size()) return;
  // Grows to twice the size or to the exact need, whichever is larger: a full 16-byte block
  // becomes 32 for one more byte, but 56 for 40 more.
  SecretBytes bigger(std::max(m_buffer.size() * 2, m_length + extra));
  std::memcpy(bigger.data(), m_buffer.data(), m_length);
  m_buffer = std::move(bigger);  // the move wipes the old block
}

void SecretJsonWriter::put(char c) {
  reserve(1);
  m_buffer[m_length++] = static_cast<std::uint8_t>(c);
}

void SecretJsonWriter::raw(std::string_view text) {
  reserve(text.size());
  std::memcpy(m_buffer.data() + m_length, text.data(), text.size());
  m_length += text.size();
}

void SecretJsonWriter::string(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  reserve(utf8.size() + 2);
  put('"');
  for (const char ch : utf8) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall under the 0x20 test
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        raw("\\\"");
        break;
      case '\\':
        raw("\\\\");
        break;
      case '\b':
        raw("\\b");
        break;
      case '\f':
        raw("\\f");
        break;
      case '\n':
        raw("\\n");
        break;
      case '\r':
        raw("\\r");
        break;
      case '\t':
        raw("\\t");
        break;
      default:
        if (c < 0x20) {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          raw(std::string_view(escape, sizeof escape));
        } else {
          put(ch);
        }
    }
  }
  put('"');
}

void SecretJsonWriter::string(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  string(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
}

SecretBytes SecretJsonWriter::take() {
  // Takes the m_length bytes written, not the spare capacity, and has to come before the wipe.
  SecretBytes out(std::span<const std::uint8_t>(m_buffer.data(), m_length));
  m_buffer.wipe();
  m_buffer = SecretBytes(16);
  m_length = 0;
  return out;
}

}  // namespace qela::app
