#include "v3_open.h"

#include <qela/byte_reader.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canonical.h"
#include "crypto.h"
#include "fault_point.h"
#include "hybrid.h"
#include "pass_pool.h"
#include "protocol_types.h"
#include "v3_writer.h"

namespace qela::scr {

namespace {

// Cancels the named session on every way out unless the operation succeeded.
class SessionCancelUnlessKept {
 public:
  SessionCancelUnlessKept(SessionRegistry& sessions, std::string_view id)
      : m_sessions(sessions), m_id(id) {}
  ~SessionCancelUnlessKept() {
    if (!m_kept) m_sessions.cancel(m_id);
  }
  SessionCancelUnlessKept(const SessionCancelUnlessKept&) = delete;
  SessionCancelUnlessKept& operator=(const SessionCancelUnlessKept&) = delete;
  void keep() noexcept { m_kept = true; }

 private:
  SessionRegistry& m_sessions;
  std::string m_id;
  bool m_kept = false;
};

// Destroys a taken session's key on every way out.
class SessionFinish {
 public:
  SessionFinish(SessionRegistry& sessions, std::string id, std::shared_ptr<Session> session)
      : m_sessions(sessions), m_id(std::move(id)), m_session(std::move(session)) {}
  ~SessionFinish() { m_sessions.finishV3(m_id, *m_session); }
  SessionFinish(const SessionFinish&) = delete;
  SessionFinish& operator=(const SessionFinish&) = delete;
  Session& session() const noexcept { return *m_session; }

 private:
  SessionRegistry& m_sessions;
  std::string m_id;
  std::shared_ptr<Session> m_session;
};

Ticks millis(std::uint64_t ms) { return std::chrono::milliseconds(ms); }

// RFC 8259 as any JSON parser reads it, for a failed preparation to find the handles its request
// names: fractions, signs, exponents, numbers of any size and repeated keys are all accepted,
// since the strict reader may have refused the request for any of them. Only the top-level
// members whose value is a string are kept; every other value is checked for form and skipped.
class PlainJsonMembers {
 public:
  explicit PlainJsonMembers(std::span<const std::uint8_t> text) : m_text(text) {}

  // The top-level string members of a well-formed object, repeated keys included; nullopt for
  // a text that is not one well-formed JSON object.
  std::optional<std::vector<std::pair<std::string, std::string>>> read() {
    std::vector<std::pair<std::string, std::string>> members;
    space();
    if (!take('{')) return std::nullopt;
    space();
    if (!take('}')) {
      while (true) {
        std::string key;
        space();
        if (!string(&key)) return std::nullopt;
        space();
        if (!take(':')) return std::nullopt;
        space();
        if (peek() == '"') {
          std::string value;
          if (!string(&value)) return std::nullopt;
          members.emplace_back(std::move(key), std::move(value));
        } else if (!skipValue()) {
          return std::nullopt;
        }
        space();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
      }
    }
    space();
    if (m_pos != m_text.size()) return std::nullopt;
    return members;
  }

 private:
  int peek() const noexcept { return m_pos < m_text.size() ? m_text[m_pos] : -1; }
  bool take(char c) noexcept {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++m_pos;
    return true;
  }
  void space() noexcept {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++m_pos;
  }
  bool digits() noexcept {
    const std::size_t start = m_pos;
    while (peek() >= '0' && peek() <= '9') ++m_pos;
    return m_pos > start;
  }
  bool hex4(std::uint32_t& unit) noexcept {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = peek();
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) return false;
      unit = (unit << 4) | static_cast<std::uint32_t>(v);
      ++m_pos;
    }
    return true;
  }
  // A string at the cursor, its escapes decoded into `out` when given. Bytes are taken as they
  // stand: an invalid UTF-8 sequence or a lone surrogate can name no handle, so it needs no
  // refusal of its own.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (true) {
      const int c = peek();
      if (c < 0x20) return false;  // the end of the text or a raw control character
      ++m_pos;
      if (c == '"') return true;
      if (c != '\\') {
        if (out != nullptr) out->push_back(static_cast<char>(c));
        continue;
      }
      const int e = peek();
      ++m_pos;
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = static_cast<char>(e);
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          // A high surrogate followed by an escaped low one is one code point.
          if (unit >= 0xD800 && unit <= 0xDBFF && m_pos + 1 < m_text.size() &&
              m_text[m_pos] == '\\' && m_text[m_pos + 1] == 'u') {
            const std::size_t mark = m_pos;
            m_pos += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              m_pos = mark;
            }
          }
          if (out != nullptr) appendUtf8(*out, static_cast<char32_t>(unit));
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) out->push_back(plain);
    }
  }
  bool number() noexcept {
    (void)take('-');
    if (!take('0') && !digits()) return false;
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) (void)take('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool literal(std::string_view word) noexcept {
    if (m_text.size() - m_pos < word.size() ||
        !std::equal(word.begin(), word.end(),
                    m_text.begin() + static_cast<std::ptrdiff_t>(m_pos))) {
      return false;
    }
    m_pos += word.size();
    return true;
  }
  bool scalar() {
    switch (peek()) {
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }
  // One value of any depth, without recursion: `open` holds the closing bracket of each array
  // or object the cursor is inside.
  bool skipValue() {
    std::vector<char> open;
    while (true) {
      space();
      bool ended = false;
      if (take('{')) {
        space();
        if (take('}')) {
          ended = true;
        } else {
          open.push_back('}');
          if (!memberName()) return false;
        }
      } else if (take('[')) {
        space();
        if (take(']')) {
          ended = true;
        } else {
          open.push_back(']');
        }
      } else {
        if (!scalar()) return false;
        ended = true;
      }
      while (ended) {
        if (open.empty()) return true;
        space();
        if (take(open.back())) {
          open.pop_back();
          continue;
        }
        if (!take(',')) return false;
        if (open.back() == '}' && !memberName()) return false;
        ended = false;
      }
    }
  }
  bool memberName() {
    space();
    if (!string(nullptr)) return false;
    space();
    return take(':');
  }

  std::span<const std::uint8_t> m_text;
  std::size_t m_pos = 0;
};

}  // namespace

void v3AbortPrepare(ProtocolHandles& handles, SessionRegistry& sessions,
                    std::span<const std::uint8_t> request) noexcept {
  try {
    const auto members = PlainJsonMembers(request).read();
    if (!members) return;
    // A repeated key names each of its values: every one of them is spent.
    for (const auto& [key, value] : *members) {
      if (key == "request_handle") handles.protocolCancel(value);
      if (key == "session_handle") sessions.cancel(value);
    }
  } catch (...) {
    // Nothing is left to cancel that the handles' own deadlines will not end.
  }
}

ScrResult<V3OpenPlan> v3OpenPrepareSerial(ProtocolHandles& handles, SessionRegistry& sessions,
                                          const NativeProtocolContext& context,
                                          std::uint64_t serial, const V3OpenInput& input,
                                          Ticks started) {
  SessionCancelUnlessKept sessionCancel(sessions, input.sessionHandle);
  QELA_TRY_ASSIGN(taken, handles.v3TakeSingle(context, input.requestHandle, HandleKind::request));
  const V3AttemptScope scope(handles, taken.attempt);
  const std::shared_ptr<const VerifiedRequest>& request = taken.handle.request;

  if (!protocolApprovalContext(context) || request == nullptr || request->kind != "FILE_ACCESS" ||
      !request->file || !request->epk || !handleID(input.sessionHandle)) {
    return Err{errEvidence};
  }
  auto approvalBytes = dtoBytes(input.approval);
  auto releaseBytes = dtoBytes(input.release);
  if (!approvalBytes || !releaseBytes) return Err{errEvidence};
  auto approval = VerifyApproval(*context.trust, request, *approvalBytes, *releaseBytes,
                                 input.integrity, *context.approvalNonce, context.nowMs);
  if (!approval || !approval->Allowed()) return Err{errEvidence};

  const LocalPairPin& pin = *context.pin;
  QELA_TRY_ASSIGN(sessionExpiry, sessions.matchV3(input.sessionHandle, pin.accountRef,
                                                  request->requestHash, *request->epk));
  const std::uint64_t approvalExpires = approval->plan.core.expiresMs;
  const Ticks approvalDeadline =
      approvalExpires > context.nowMs ? started + millis(approvalExpires - context.nowMs) : started;
  const Ticks deadline = std::min({taken.handle.expires, sessionExpiry, approvalDeadline});

  ProtocolHandle ticket;
  ticket.openTicket = std::make_shared<const V3OpenTicket>(
      V3OpenTicket{input.sessionHandle, std::move(approval).value()});
  QELA_TRY_ASSIGN(
      id, handles.v3StoreHandleSerial(context, std::move(ticket), deadline, serial, &taken.handle));
  if (!handles.v3AttemptValid(scope.attempt(), taken.handle, taken.handle)) {
    handles.protocolCancel(id);
    return Err{errSession};
  }
  if (auto again = sessions.matchV3(input.sessionHandle, pin.accountRef, request->requestHash,
                                    *request->epk);
      !again) {
    handles.protocolCancel(id);
    return Err{again.error()};
  }
  sessionCancel.keep();
  return V3OpenPlan{std::move(id), *request->file, request->requestHash, *context.approvalNonce};
}

ScrResult<std::vector<std::uint8_t>> v3OpenPrepareJSON(
    ProtocolHandles& handles, SessionRegistry& sessions, const NativeProtocolContext& context,
    std::uint64_t serial, std::span<const std::uint8_t> request, Ticks started) {
  auto input = decodeDTO<V3OpenInput>(request);
  if (!input) {
    v3AbortPrepare(handles, sessions, request);
    return Err{input.error()};
  }
  QELA_TRY_ASSIGN(plan, v3OpenPrepareSerial(handles, sessions, context, serial, *input, started));
  return protocolResult(plan);
}

ScrResult<V3Opened> v3Open(ProtocolHandles& handles, SessionRegistry& sessions, PassPool& passes,
                           const NativeProtocolContext& context, std::string_view ticketID,
                           V3Copying data) {
  QELA_TRY_ASSIGN(taken, handles.v3TakeSingle(context, ticketID, HandleKind::ticket));
  const V3AttemptScope scope(handles, taken.attempt);
  const V3OpenTicket& ticket = *taken.handle.openTicket;
  const VerifiedApproval& approval = ticket.approval;
  const VerifiedRequest* request = approval.plan.request.get();
  // A take that succeeded was bound to the context's pin; without one the session is refused.
  const std::string account = context.pin ? context.pin->accountRef : std::string();
  const std::string hashText = request != nullptr ? request->requestHash : std::string();
  const std::string epk = request != nullptr && request->epk ? *request->epk : std::string();
  QELA_TRY_ASSIGN(session, sessions.takeV3(ticket.sessionID, account, hashText, epk));
  const SessionFinish finish(sessions, ticket.sessionID, session);

  const auto stillValid = [&] {
    return handles.v3AttemptValid(scope.attempt(), taken.handle, taken.handle) &&
           sessions.aliveV3(finish.session());
  };
  if (!protocolApprovalContext(context) || request == nullptr || !request->file ||
      !validateApprovalCore(request, approval.plan.core, *context.approvalNonce, context.nowMs) ||
      !approval.Allowed() || !stillValid()) {
    return Err{errEvidence};
  }

  // The container's two hashes come from the pass that decrypts it, so every check that needs
  // no hash runs first. A refusal on the way to that pass still reports a container that is not
  // the approved revision as such (errEvidence), as a check of the hashes first would.
  const V3Layout& layout = data.layout;
  PassPool* const pool = passPoolFor(passes, data.textLength, v3OpenParallelMin(passes.limit()));
  V3Buffer& bytes = data.bytes;
  const auto hashesFirst = [&](const Error& refusal) -> Error {
    const V3BodyReading read = readBody(pool, data.source, bytes.span(), data.textAt,
                                        data.textLength, layout.bodyEnd, nullptr);
    return v3HashesMatch(*request->file, read.bodyHash, read.fileHash) ? refusal
                                                                       : Error(errEvidence);
  };
  auto verified =
      verifyV3Layout(*context.pin, layout, *request->file, request->requestHash, request->expires);
  if (!verified) return Err{hashesFirst(verified.error())};
  if (!approval.release) return Err{hashesFirst(Error(errEvidence))};
  auto box = releaseBoxContents(*approval.release);
  if (!box) return Err{hashesFirst(box.error())};

  auto key = finish.session().key->privateKey();
  if (!key) return Err{hashesFirst(key.error())};
  auto fileKey = open(*key, *box, approval.plan.releaseInfo, approval.plan.releaseAad);
  if (!fileKey) return Err{hashesFirst(fileKey.error())};
  QELA_SCR_FAULT_POINT(fault::Point::openKeyOpened, ticketID);
  if (fileKey->size() != SCR_DEK_LEN || !stillValid()) return Err{hashesFirst(Error(errSession))};

  // One pass copies the ciphertext to the front of the library's copy and hashes it, decrypts
  // each chunk in place behind the hash and hashes the plaintext; the copy is the result handed
  // out.
  ByteReader body(bytes.span().first(layout.bodyEnd));
  (void)body.bytes(kV3Magic.size());
  const auto headerBytes = body.bytes(body.u32be());
  const auto nonceAt = body.fixed<kV3NonceLen>();
  const std::array<std::uint8_t, kV3NonceLen> nonce = [&] {
    std::array<std::uint8_t, kV3NonceLen> n{};
    std::copy(nonceAt.begin(), nonceAt.end(), n.begin());
    return n;
  }();
  if (!body.ok() || body.position() != data.textAt) return Err{errEvidence};
  QELA_TRY_ASSIGN(aad, v3BodyAad(headerBytes));
  // The pass overwrites the header and nonce with plaintext: both were taken out above.
  const V3BodyKey bodyKey{fileKey->span(), nonce, aad};
  const V3BodyReading read = readBody(pool, data.source, bytes.span(), data.textAt, data.textLength,
                                      layout.bodyEnd, &bodyKey);
  fileKey->wipe();
  const std::size_t plainSize = layout.header.plainSize;
  // What lay behind the plaintext (a stale tail of it, the tag, the manifest) is wiped.
  bytes.resize(plainSize);
  if (!v3HashesMatch(*request->file, read.bodyHash, read.fileHash)) return Err{errEvidence};
  QELA_TRY(read.cipher);
  QELA_SCR_FAULT_POINT(fault::Point::openDecrypted, ticketID);

  if (read.plainHash != layout.header.plainSha256 ||
      !validateApprovalCore(request, approval.plan.core, *context.approvalNonce, context.nowMs) ||
      !stillValid()) {
    return Err{errEvidence};
  }

  V3OpenedFile opened{"", *request->file, layout.header};
  if (verified->recipients == 1) {
    ProtocolHandle file;
    file.fileSession =
        std::make_shared<const V3FileSession>(V3FileSession{*request->file, layout.header});
    const Ticks deadline = std::min(taken.handle.expires, finish.session().expires);
    QELA_TRY_ASSIGN(id, handles.v3StoreHandle(context, std::move(file), deadline, &taken.handle));
    QELA_SCR_FAULT_POINT(fault::Point::openEditStored, id);
    if (!stillValid()) {
      handles.protocolCancel(id);
      return Err{errSession};
    }
    opened.editHandle = std::move(id);
  }
  return V3Opened{std::move(bytes), std::move(opened)};
}

}  // namespace qela::scr
