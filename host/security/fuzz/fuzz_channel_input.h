#pragma once
// The input of fuzz_host_channels: which channel, which method, what the fake operation answers
// and the call's arguments as one codec value, in a small byte form of the fuzzer's own (the
// channels carry values, not bytes). Shared by the fuzzer and the seed maker, so that seeds are
// calls the handlers would take.
//
//   channel u8 (even: "qela/scr_pair", odd: "qela/scr_file")
//   method  u8 index into kFuzzMethods, or 0xFF then u8 length and the name's bytes
//   outcome u8 (0: the operation succeeds with the text below, else fails with an error code)
//   answer  u16 big-endian length and the operation's JSON text
//   arguments: one value; tag u8 (0 null, 1 bool, 2 int32, 3 int64, 4 double, 5 string,
//   6 bytes, 7 list, 8 map), then bool u8, integers and doubles big-endian, strings and bytes
//   with a u16 length, lists and maps with a u8 count (map members: u8-length key, value)

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qela/channels/channel_value.h"

namespace qela::host::fuzz {

inline constexpr std::string_view kFuzzMethods[] = {
    // qela/scr_pair
    "bindingStatus", "cancel", "logout", "prepareCeremonyIdentity", "beginInitialCeremony",
    "signInitialCeremony", "signFrozenInitialCeremony", "frozenCeremonyStatus", "beginConfirmation",
    "freezePreparedAudit", "completeInitialCeremony", "completeLockCeremony",
    "completeAbortCeremony", "beginRestore", "finishRestore", "signAuthChallenge",
    // qela/scr_file
    "protectLegacyOpenedDirectory", "closeLegacyEdit", "removeProtectedOriginal", "inspectFile",
    "protect", "beginOpen", "finishOpen", "confirmSave", "closeEdit", "listEdits",
    "beginSaveRecovery", "pendingSave", "saveEdit", "editStatus"};

struct ChannelCall {
  bool fileChannel = false;
  std::string method;
  bool succeeds = true;
  std::uint8_t errorCode = 0;
  std::string answer;
  channels::ChannelValue arguments;
};

class InputReader {
 public:
  explicit InputReader(std::span<const std::uint8_t> data) : m_data(data) {}
  bool ok() const { return m_ok; }
  std::uint64_t be(std::size_t n) {
    if (m_data.size() - m_at < n) {
      m_ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | m_data[m_at++];
    return v;
  }
  std::string text(std::size_t n) {
    if (m_data.size() - m_at < n) {
      m_ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(m_data.data() + m_at), n);
    m_at += n;
    return s;
  }
  channels::ChannelValue value(int depth) {
    if (depth > 8) {
      m_ok = false;
      return {};
    }
    switch (be(1)) {
      case 0:
        return {};
      case 1:
        return channels::ChannelValue(be(1) != 0);
      case 2:
        return channels::ChannelValue(static_cast<std::int32_t>(be(4)));
      case 3:
        return channels::ChannelValue(static_cast<std::int64_t>(be(8)));
      case 4: {
        const std::uint64_t bits = be(8);
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return channels::ChannelValue(d);
      }
      case 5:
        return channels::ChannelValue(text(be(2)));
      case 6: {
        const std::string s = text(be(2));
        return channels::ChannelValue(channels::ChannelBytes(s.begin(), s.end()));
      }
      case 7: {
        channels::ChannelList list;
        for (std::uint64_t n = be(1); n > 0 && m_ok; --n) list.push_back(value(depth + 1));
        return channels::ChannelValue(std::move(list));
      }
      case 8: {
        channels::ChannelMap map;
        for (std::uint64_t n = be(1); n > 0 && m_ok; --n) {
          std::string key = text(be(1));
          map.insert_or_assign(std::move(key), value(depth + 1));
        }
        return channels::ChannelValue(std::move(map));
      }
      default:
        m_ok = false;
        return {};
    }
  }

 private:
  std::span<const std::uint8_t> m_data;
  std::size_t m_at = 0;
  bool m_ok = true;
};

inline std::optional<ChannelCall> readChannelCall(std::span<const std::uint8_t> data) {
  InputReader in(data);
  ChannelCall call;
  call.fileChannel = in.be(1) % 2 == 1;
  const std::uint64_t index = in.be(1);
  if (index < std::size(kFuzzMethods)) {
    call.method = std::string(kFuzzMethods[index]);
  } else {
    call.method = in.text(in.be(1));
  }
  const std::uint64_t outcome = in.be(1);
  call.succeeds = outcome == 0;
  call.errorCode = static_cast<std::uint8_t>(outcome);
  call.answer = in.text(in.be(2));
  call.arguments = in.value(0);
  if (!in.ok()) return std::nullopt;
  return call;
}

class InputWriter {
 public:
  void be(std::uint64_t v, std::size_t n) {
    for (std::size_t i = n; i > 0; --i)
      m_out.push_back(static_cast<std::uint8_t>(v >> (8 * (i - 1))));
  }
  void text(std::string_view s, std::size_t lengthBytes) {
    be(s.size(), lengthBytes);
    m_out.insert(m_out.end(), s.begin(), s.end());
  }
  void value(const channels::ChannelValue& v) {
    using Kind = channels::ChannelValue::Kind;
    switch (v.kind()) {
      case Kind::null:
        be(0, 1);
        break;
      case Kind::boolean:
        be(1, 1);
        be(*v.asBool() ? 1 : 0, 1);
        break;
      case Kind::int32:
        be(2, 1);
        be(static_cast<std::uint32_t>(*v.asInteger()), 4);
        break;
      case Kind::int64:
        be(3, 1);
        be(static_cast<std::uint64_t>(*v.asInteger()), 8);
        break;
      case Kind::real: {
        std::uint64_t bits = 0;
        std::memcpy(&bits, v.asDouble(), sizeof bits);
        be(4, 1);
        be(bits, 8);
        break;
      }
      case Kind::string:
        be(5, 1);
        text(*v.asString(), 2);
        break;
      case Kind::bytes:
        be(6, 1);
        text(std::string_view(reinterpret_cast<const char*>(v.asBytes()->data()),
                              v.asBytes()->size()),
             2);
        break;
      case Kind::list:
        be(7, 1);
        be(v.asList()->size(), 1);
        for (const auto& e : *v.asList()) value(e);
        break;
      case Kind::map:
        be(8, 1);
        be(v.asMap()->size(), 1);
        for (const auto& [key, member] : *v.asMap()) {
          text(key, 1);
          value(member);
        }
        break;
    }
  }
  std::vector<std::uint8_t> take() { return std::move(m_out); }

 private:
  std::vector<std::uint8_t> m_out;
};

inline std::vector<std::uint8_t> writeChannelCall(const ChannelCall& call) {
  InputWriter out;
  out.be(call.fileChannel ? 1 : 0, 1);
  std::size_t index = std::size(kFuzzMethods);
  for (std::size_t i = 0; i < std::size(kFuzzMethods); ++i) {
    if (kFuzzMethods[i] == call.method) index = i;
  }
  if (index < std::size(kFuzzMethods)) {
    out.be(index, 1);
  } else {
    out.be(0xFF, 1);
    out.text(call.method, 1);
  }
  out.be(call.succeeds ? 0 : (call.errorCode == 0 ? 1 : call.errorCode), 1);
  out.text(call.answer, 2);
  out.value(call.arguments);
  return out.take();
}

}  // namespace qela::host::fuzz
