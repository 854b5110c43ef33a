/*
 * Builds the approval evidence of a test phone holding an Ed25519 or P-256 key and, optionally, an
 * ML-DSA-65 key. An approval flows from the ask to an action object, whose canonical JSON is
 * hashed into a digest. That digest and six other evidence members are joined into one statement
 * text, which each key signs. The canonical text here is pure ASCII with a space after commas and
 * colons, so it differs from canonicalJson and the two can't be swapped. Keys go out as padded
 * standard base64, proofs as unpadded base64url. The Mutate factories at the end alter finished
 * evidence.
 */
#include "qela/evidence/approval_phone.h"

#include <openssl/evp.h>
#include <qela/pq/mldsa65.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "qela/ossl.h"

namespace qela::evidence {
namespace {

[[noreturn]] void failPhone(const char* what) { throw std::runtime_error(what); }

constexpr std::string_view kPqContext = "XLUH-KT-CAIGAGJK-m3";

// Code points of a UTF-8 text, pairs of surrogates for those above U+FFFF.
std::vector<std::uint16_t> units(const std::string& s) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and the check below stops a cut-off sequence from
    // reading past the end. E2 82 AC has n = 3 and folds to 0x20AC.
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + static_cast<std::size_t>(n) > s.size()) failPhone("bad UTF-8");
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    i += static_cast<std::size_t>(n);
    if (cp > 0xFFFF) {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits give D83D, the lower ten DE00.
      out.push_back(static_cast<std::uint16_t>(0xD800 | ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 | ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

std::string quoteText(const std::string& s) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  for (const std::uint16_t u : units(s)) {
    if (u == '"' || u == '\\') {
      out += '\\';
      out += static_cast<char>(u);
    } else if (u == '\n') {
      out += "\\n";
    } else if (u == '\r') {
      out += "\\r";
    } else if (u == '\t') {
      out += "\\t";
    } else if (u == '\b') {
      out += "\\b";
    } else if (u == '\f') {
      out += "\\f";
    } else if (u >= 0x20 && u < 0x7F) {
      out += static_cast<char>(u);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
    }
  }
  return out + "\"";
}

// The fewest significant digits that read back to the same double, found by trying them.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Whole values keep a ".0" so that a float stays distinct from an integer: 3.0 gives "3.0",
  // while the integer 3 gives "3". From 1e16 upwards the shortest-digits path below takes over.
  if (v == std::floor(v) && std::fabs(v) < 1e16) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.0f.0", v);
    if (v == 0 && std::signbit(v)) return "-0.0";
    return buf;
  }
  char buf[40];
  int precision = 1;
  // Seventeen significant digits identify any finite double, so the loop ends with a buffer that
  // reads back exactly.
  for (; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string sci = buf;
  const std::string sign = sci[0] == '-' ? "-" : "";
  if (!sign.empty()) sci.erase(0, 1);
  const auto e = sci.find('e');
  const int exp10 = std::atoi(sci.c_str() + e + 1);
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const double mag = std::fabs(v);
  // Exponent form is for magnitudes below 1e-6 or from 1e21. The exponent has a sign but no zero
  // padding, so 1.5e-7 gives "1.5e-7" where printf would write "1.5e-07".
  if (mag < 1e-6 || mag >= 1e21) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    return sign + m + (exp10 < 0 ? "e-" : "e+") + std::to_string(std::abs(exp10));
  }
  // The number of digits before the point. 12.5 has digits "125" and exponent 1, so two go in
  // front: "12.5". 0.00125 has exponent -3, giving -2, so two zeros follow "0.". For 1e16 the
  // digits are padded to 18, which leaves one zero after the point.
  const int intDigits = exp10 + 1;
  if (intDigits <= 0)
    return sign + "0." + std::string(static_cast<std::size_t>(-intDigits), '0') + digits;
  while (static_cast<int>(digits.size()) <= intDigits) digits += '0';
  std::string out = digits.substr(0, static_cast<std::size_t>(intDigits)) + "." +
                    digits.substr(static_cast<std::size_t>(intDigits));
  return sign + out;
}

// Appends to `out` recursively. Array order is kept, object members are sorted.
void canon(const Json& v, std::string& out) {
  if (v.is_null()) {
    out += "null";
  } else if (v.is_boolean()) {
    // The unsigned test must precede the integer test, because nlohmann reports unsigned values as
    // integers as well, and those above the int64 range would come out negative.
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number_unsigned()) {
    out += std::to_string(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    out += number(v.get<double>());
  } else if (v.is_string()) {
    out += quoteText(v.get<std::string>());
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      canon(v[i], out);
    }
    out += ']';
  } else if (v.is_object()) {
    // nlohmann iterates keys in byte order, which differs from UTF-16 order: U+10000 starts with
    // unit D800 and so sorts before U+FFFF, though its UTF-8 bytes sort after. The digest depends
    // on this order.
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end(),
              [](const std::string& a, const std::string& b) { return units(a) < units(b); });
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) out += ", ";
      out += quoteText(keys[i]) + ": ";
      canon(v.at(keys[i]), out);
    }
    out += '}';
  } else {
    failPhone("unsupported JSON value");
  }
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string upperHex(std::span<const std::uint8_t> b) {
  std::string h = hex(b);
  std::transform(h.begin(), h.end(), h.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  return h;
}

}  // namespace

std::string appCanonicalJson(const Json& value) {
  std::string out;
  canon(value, out);
  return out;
}

std::string b64std(std::span<const std::uint8_t> bytes) {
  // Each started group of three bytes takes four characters, so 32 bytes give 44. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The order of the names is part of the signed format. A missing member and a null one both become
// "null", strings go in raw without quotes, and other values as canonical JSON. The leading
// version is a literal, so changing the evidence's "version" leaves the statement as it was.
std::string a1Statement(const Json& evidence) {
  std::string out = "QELA-A1|2";
  for (const char* key : {"session_id", "challenge_id", "action_digest", "challenge_nonce",
                          "relying_nonce", "user_id", "device_id"}) {
    out += '|';
    const auto it = evidence.find(key);
    if (it == evidence.end() || it->is_null()) {
      out += "null";
    } else if (it->is_string()) {
      out += it->get<std::string>();
    } else {
      out += appCanonicalJson(*it);
    }
  }
  return out;
}

// The result is "sha256:" and 64 lower-case hex digits, 71 characters in all.
std::string approvalDigest(const Json& action) {
  return "sha256:" + sha256Hex(appCanonicalJson(action));
}

// The classical and post-quantum halves are generated independently, so either can be replaced
// while the other stays.
struct ApprovalPhone::Keys {
  ossl::PKey classical;
  Bytes publicKey;  // 32 raw bytes or the DER SPKI
  Bytes point;      // P-256 only
  Bytes pqPublic;
  Bytes pqSecret;  // empty: no post-quantum key

  void generate(PhoneKeyKind kind) {
    if (kind == PhoneKeyKind::ed25519) {
      classical.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      if (!classical) failPhone("Ed25519 key generation failed");
      publicKey.assign(32, 0);
      std::size_t len = 32;
      if (EVP_PKEY_get_raw_public_key(classical.get(), publicKey.data(), &len) != 1 || len != 32) {
        failPhone("Ed25519 public key");
      }
      // An empty point is what makes rawPointText refuse an Ed25519 phone.
      point.clear();
    } else {
      classical.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      if (!classical) failPhone("P-256 key generation failed");
      // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, and it must be
      // released with OPENSSL_free.
      unsigned char* der = nullptr;
      const int len = i2d_PUBKEY(classical.get(), &der);
      if (len <= 0) failPhone("SPKI encoding failed");
      publicKey.assign(der, der + len);
      OPENSSL_free(der);
      // A P-256 SPKI ends with the uncompressed point, 0x04 followed by X and Y of 32 bytes each,
      // so the last 65 bytes are the point.
      point.assign(publicKey.end() - 65, publicKey.end());
    }
  }

  void generatePq() {
    const Bytes seed = randomBytes(32);
    auto pair = qela::pq::mlDsa65KeyGen(seed);
    if (!pair.ok()) failPhone("ML-DSA-65 key generation failed");
    pqPublic = pair->publicKey;
    pqSecret.assign(pair->secretKey.span().begin(), pair->secretKey.span().end());
  }
};

ApprovalPhone::ApprovalPhone(PhoneKeyKind kind, bool withPq, std::string deviceId,
                             std::optional<std::string> deviceName)
    : m_kind(kind),
      m_deviceId(std::move(deviceId)),
      m_deviceName(std::move(deviceName)),
      m_keys(std::make_unique<Keys>()) {
  m_keys->generate(kind);
  if (withPq) m_keys->generatePq();
}

ApprovalPhone::~ApprovalPhone() = default;
// A moved-from phone has no Keys object, and hasPq or any signing call would dereference null.
// Assign to it or destroy it, nothing else.
ApprovalPhone::ApprovalPhone(ApprovalPhone&&) noexcept = default;
ApprovalPhone& ApprovalPhone::operator=(ApprovalPhone&&) noexcept = default;

// Keeps the device id, name and key kind, and makes a post-quantum key again just when there was
// one. The confirmation code changes with the keys.
void ApprovalPhone::newKeys() {
  m_keys->generate(m_kind);
  if (hasPq()) m_keys->generatePq();
}

// Replaces an existing post-quantum key and leaves the classical one alone.
void ApprovalPhone::addPqKey() { m_keys->generatePq(); }

void ApprovalPhone::dropPqKey() {
  m_keys->pqPublic.clear();
  m_keys->pqSecret.clear();
}

// The secret key is the marker for the whole post-quantum half, so dropPqKey clears both parts
// together.
bool ApprovalPhone::hasPq() const { return !m_keys->pqSecret.empty(); }

std::string ApprovalPhone::publicKeyText() const { return b64std(m_keys->publicKey); }

std::string ApprovalPhone::rawPointText() const {
  if (m_keys->point.empty()) failPhone("an Ed25519 phone has no point");
  return b64std(m_keys->point);
}

std::optional<std::string> ApprovalPhone::pqPublicKeyText() const {
  if (!hasPq()) return std::nullopt;
  return b64std(m_keys->pqPublic);
}

// Shows the first 64 bits of a SHA-256 as four groups: a hash starting 0a1b2c3d4e5f6071 gives
// 0A1B-2C3D-4E5F-6071. With a post-quantum key the hash covers a label and both public keys,
// otherwise the classical key bytes alone, so adding or dropping that key changes the code.
std::string ApprovalPhone::confirmationCode() const {
  Bytes input;
  if (hasPq()) {
    const std::string label = "QELA-HYBRID-KEY|1|";
    input.assign(label.begin(), label.end());
    input.insert(input.end(), m_keys->publicKey.begin(), m_keys->publicKey.end());
    input.insert(input.end(), m_keys->pqPublic.begin(), m_keys->pqPublic.end());
  } else {
    input = m_keys->publicKey;
  }
  const std::string h = upperHex(sha256(input)).substr(0, 16);
  return h.substr(0, 4) + "-" + h.substr(4, 4) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4);
}

std::string ApprovalPhone::signClassical(std::string_view text) const {
  const ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, and OpenSSL requires a null digest and the one-shot EVP_DigestSign
  // for it. P-256 signs over SHA-256 and yields DER, unlike the 64-byte r ‖ s of SigningKey.
  const EVP_MD* md = m_kind == PhoneKeyKind::ed25519 ? nullptr : EVP_sha256();
  // The first EVP_DigestSign call, with no output buffer, sets len to the largest possible size;
  // the second sets it to the real one.
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, m_keys->classical.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, bytesOf(text).data(), text.size()) != 1) {
    failPhone("classical signing failed");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, bytesOf(text).data(), text.size()) != 1) {
    failPhone("classical signing failed");
  }
  sig.resize(len);  // a DER ECDSA signature is often shorter than the bound
  return b64(sig);
}

std::string ApprovalPhone::signPq(std::string_view text) const {
  if (!hasPq()) failPhone("the phone has no post-quantum key");
  // ML-DSA mixes the context into the signature, so a verifier must pass the same kPqContext
  // bytes.
  auto sig = qela::pq::mlDsa65Sign(m_keys->pqSecret, bytesOf(text), bytesOf(kPqContext));
  if (!sig.ok()) failPhone("ML-DSA-65 signing failed");
  return b64(*sig);
}

// The three hooks run at different stages. "action" runs before hashing, so the digest follows the
// change while file_id and action_type in the evidence still come from the ask. "evidence" runs
// before signing, so the proofs match the changed members. "signed" runs last and leaves the
// proofs as they were made.
Json ApprovalPhone::approve(const ApprovalAsk& ask, const Tweaks& tweaks) const {
  Json action{
      {"action_type", ask.actionType}, {"file_id", ask.fileId}, {"file_hash", ask.fileHash}};
  // Without a share the member is left out instead of set to null, since a null would change the
  // digest.
  if (ask.share) action["share"] = *ask.share;
  tweaks.apply("action", action);

  Json evidence{{"version", 2},
                {"device_id", m_deviceId},
                {"public_key", publicKeyText()},
                {"relying_nonce", ask.relyingNonce},
                {"session_id", ask.sessionId},
                {"user_id", ask.userId},
                {"file_id", ask.fileId},
                {"action_type", ask.actionType},
                {"action_digest", approvalDigest(action)},
                {"challenge_id", "ch-" + randomHashText().substr(0, 16)},
                {"challenge_nonce", randomNonce()}};
  if (m_deviceName) evidence["device_name"] = *m_deviceName;
  if (ask.share) evidence["share_request"] = *ask.share;
  if (hasPq()) evidence["pq_public_key"] = *pqPublicKeyText();
  tweaks.apply("evidence", evidence);

  const std::string statement = a1Statement(evidence);
  evidence["proof"] = signClassical(statement);
  // If the "evidence" hook removed pq_public_key, no pq_proof is added and the result looks like
  // that of a classical-only phone.
  if (hasPq() && evidence.contains("pq_public_key")) evidence["pq_proof"] = signPq(statement);
  tweaks.apply("signed", evidence);
  return evidence;
}

// Flips one bit in the middle byte, keeping the length. It belongs under "signed", as the proof
// must already exist, and before any rewrite to another base64 form, because unb64 takes unpadded
// base64url alone.
Mutate corruptProof(std::string member) {
  return [member = std::move(member)](Json& evidence) {
    Bytes sig = unb64(evidence.at(member).get<std::string>());
    sig[sig.size() / 2] ^= 0x01;
    evidence[member] = b64(sig);
  };
}

// Accepts either alphabet, padded or not, by normalising to padded standard form, decoding and
// encoding afresh. "-_8" becomes "+/8=", decodes to FB FF and returns as "-_8" for urlUnpadded.
std::string rewriteBase64(std::string_view text, Base64Form form) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  while (standard.size() % 4 != 0) standard += '=';
  // The padding count below looks at the last two characters, so an empty text has to leave here.
  if (standard.empty()) return {};
  Bytes bytes(standard.size() / 4 * 3);
  if (EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                      static_cast<int>(standard.size())) < 0) {
    failPhone("not base64");
  }
  // EVP_DecodeBlock writes whole groups: the padding comes out as zero bytes.
  bytes.resize(bytes.size() - static_cast<std::size_t>(std::count(standard.end() - 2,
                                                                   standard.end(), '=')));
  std::string out = b64std(bytes);
  if (form == Base64Form::urlPadded || form == Base64Form::urlUnpadded) {
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
  }
  if (form == Base64Form::standardUnpadded || form == Base64Form::urlUnpadded) {
    out.erase(out.find_last_not_of('=') + 1);
  }
  return out;
}

// Changes the spelling and not the bytes. The statement contains none of these members, so the
// proofs still fit it. Members that are absent or not strings are skipped.
Mutate rewriteKeysAndProofs(Base64Form form) {
  return [form](Json& evidence) {
    for (const char* member : {"public_key", "proof", "pq_public_key", "pq_proof"}) {
      const auto it = evidence.find(member);
      if (it != evidence.end() && it->is_string()) {
        *it = rewriteBase64(it->get<std::string>(), form);
      }
    }
  };
}

// The classical proof still matches afterwards, because the statement doesn't mention the
// post-quantum key. Erasing an absent member does nothing, so it also works on a phone without
// that key.
Mutate dropPqMembers() {
  return [](Json& evidence) {
    evidence.erase("pq_public_key");
    evidence.erase("pq_proof");
  };
}

}  // namespace qela::evidence
