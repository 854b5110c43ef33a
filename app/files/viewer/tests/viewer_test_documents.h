#pragma once
// Documents for the viewer's tests and its preview, made in memory: a one-page PDF written by
// hand (its text uncompressed, so a marker in it stays readable in the bytes) after any number
// of leading bytes, and a PNG whose text chunk and grey pixels both hold a given text.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <cstdint>
#include <string>
#include <vector>

namespace qela::app::viewer_testing {

// A one-page PDF showing `text`, with `leading` bytes before "%PDF-". Cross-reference offsets
// count from the signature, as readers do for a file with leading bytes.
inline std::vector<std::uint8_t> onePagePdf(const std::string& text, std::size_t leading = 0) {
  const std::string content = "BT /F1 24 Tf 30 120 Td (" + text + ") Tj ET\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 300] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n% " + text + "\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::vector<std::uint8_t> out(leading, ' ');
  if (leading > 0) out[leading - 1] = '\n';
  out.insert(out.end(), pdf.begin(), pdf.end());
  return out;
}

// A grey PNG of `rows` rows, each row the bytes of `text`, with `text` in a tEXt chunk too.
inline std::vector<std::uint8_t> greyPng(const std::string& text, int rows = 24) {
  QImage image(static_cast<int>(text.size()), rows, QImage::Format_Grayscale8);
  for (int y = 0; y < rows; ++y) {
    std::copy(text.begin(), text.end(), reinterpret_cast<char*>(image.scanLine(y)));
  }
  image.setText(QStringLiteral("Comment"), QString::fromStdString(text));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  writer.write(image);
  return {bytes.begin(), bytes.end()};
}

}  // namespace qela::app::viewer_testing
