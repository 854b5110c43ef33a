#pragma once
// SecretJsonWriter: compact JSON text written straight into a buffer that wipes itself, for
// documents that hold secrets (an item's contents, a backup's item list). Growing copies the
// text into a new block and wipes the old one, so no stale copy is left in freed memory.
// Strings are escaped as the service's other clients write them: the quote, the backslash, the
// five short control escapes and "\u00xx" for other control bytes; everything else as UTF-8.

#include <QString>
#include <cstddef>
#include <string_view>

#include "qela/secret_bytes.h"

namespace qela::app {

class SecretJsonWriter {
 public:
  explicit SecretJsonWriter(std::size_t expected = 256);

  void raw(std::string_view text);
  void string(std::string_view utf8);
  void string(const QString& text);
  std::size_t size() const { return m_length; }
  // The text written; the writer is empty afterwards.
  SecretBytes take();

 private:
  void put(char c);
  void reserve(std::size_t extra);

  SecretBytes m_buffer;
  std::size_t m_length = 0;
};

}  // namespace qela::app
