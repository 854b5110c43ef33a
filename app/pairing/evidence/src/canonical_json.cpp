#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qela/app/evidence/approval_evidence.h"

namespace qela::app {
namespace {

[[noreturn]] void unsupported(const Json& value) {
  throw std::invalid_argument("unsupported JSON value: " + value.dump(-1, ' ', true));
}

// The UTF-16 code units of a UTF-8 text. The app's reader keeps an unpaired surrogate of the
// wire in its three-byte form, which comes out here as that one code unit again; any other
// byte sequence that is no UTF-8 came from code, not from the wire, and is refused.
std::u16string utf16Of(const std::string& utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      throw std::invalid_argument("text is not UTF-8");
    }
    if (i + extra >= utf8.size()) {
      throw std::invalid_argument("text is not UTF-8");
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) throw std::invalid_argument("text is not UTF-8");
      cp = (cp << 6) | (next & 0x3F);
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void appendEscape(std::string& out, char16_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
  out += buf;
}

// Each UTF-16 code unit on its own: an astral code point comes out as the escapes of its two
// surrogates, which is what a pair of units gives anyway.
void appendString(std::string& out, const std::string& utf8) {
  out += '"';
  for (const char16_t unit : utf16Of(utf8)) {
    switch (unit) {
      case u'"':
        out += "\\\"";
        break;
      case u'\\':
        out += "\\\\";
        break;
      case u'\n':
        out += "\\n";
        break;
      case u'\r':
        out += "\\r";
        break;
      case u'\t':
        out += "\\t";
        break;
      case u'\b':
        out += "\\b";
        break;
      case u'\f':
        out += "\\f";
        break;
      default:
        if (unit >= 0x20 && unit <= 0x7E) {
          out += static_cast<char>(unit);
        } else {
          appendEscape(out, unit);
        }
    }
  }
  out += '"';
}

// Shortest round-trip digits, placed the way the phone's runtime writes a double: positional
// from 1e-6 up to below 1e21 (always with a fraction), exponential with a signed exponent
// outside; integral values below 1e16 with exactly one fractional digit.
void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  if (std::fabs(v) < 1e16 && v == std::trunc(v)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    out += buf;
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  // d[.ddd]e±XX
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  const double magnitude = std::fabs(v);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    const int pointAt = exponent + 1;  // digits before the decimal point
    if (pointAt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-pointAt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(pointAt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(pointAt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(pointAt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(pointAt));
    }
    return;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

void write(std::string& out, const Json& value, int depth) {
  if (depth > kMaxCanonicalDepth) throw std::invalid_argument("JSON value nested too deeply");
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      appendDouble(out, value.get<double>());
      return;
    case Json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        write(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // The reader keeps members in byte (code-point) order; the phone sorts UTF-16 units,
      // which differs once a key holds both an astral character and one from U+E000 up.
      std::vector<std::pair<std::u16string, const Json::object_t::value_type*>> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const Json::object_t&>()) {
        members.emplace_back(utf16Of(member.first), &member);
      }
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [units, member] : members) {
        if (!first) out += ", ";
        first = false;
        appendString(out, member->first);
        out += ": ";
        write(out, member->second, depth + 1);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      unsupported(value);
  }
  unsupported(value);
}

}  // namespace

std::string canonicalJson(const Json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

}  // namespace qela::app
