#pragma once
// Records read from callers and signed by peers, and the one generic mechanism every record type
// goes through: strict decoding by exact key set, canonical bytes, framing and domain hash,
// signed-payload decoding and receipt verification by role and tag. A record type describes its
// fields once (RecordFields<T>::fields: JSON key and member); that single table serves the shape
// check, the decoding and the canonical encoding, so a decoded canonical text re-encodes to
// itself byte for byte.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "canonical.h"
#include "crypto.h"
#include "error.h"

namespace qela::scr {

// A JSON object held as its text exactly as it stood in the input (whitespace and member order
// kept), for records that must compare or hash what the sender wrote.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// One field of a record type: its JSON key and the member that holds it.
template <typename Record, typename Value>
struct Field {
  std::string_view key;
  Value Record::*member;
};

template <typename Record, typename Value>
constexpr Field<Record, Value> field(std::string_view key, Value Record::*member) {
  return {key, member};
}

// Specialised once per record type with `static constexpr auto fields = std::tuple{...}`.
template <typename Record>
struct RecordFields;

template <typename T>
concept RecordType = requires {
  RecordFields<T>::fields;
};

// ---- Records of this module ----------------------------------------------------------------

struct Receipt {
  std::string payloadBytes;
  std::string signature;
};

struct ProofSignature {
  std::string signerID;
  std::string keyHash;
  std::string signature;
};

using KeyMap = std::map<std::string, std::string>;  // key identifier -> base64url SPKI

struct PublicRoots {
  KeyMap enrollment;
  KeyMap attestation;
  KeyMap witness;
  KeyMap integrity;
};

struct RoleProfiles {
  std::string sign;
  std::string agree;
};

struct AttestationProfiles {
  RoleProfiles windows;
  RoleProfiles android;
};

struct LocalTrust {
  std::uint64_t version = 0;
  PublicRoots roots;
  AttestationProfiles profiles;
};

// A file key sealed to a requester's session key (enc: base64url encapsulation, ct: base64url
// sealed key).
struct ReleaseBox {
  std::string enc;
  std::string ct;
};

template <>
struct RecordFields<Receipt> {
  static constexpr auto fields = std::tuple{field("payload_bytes", &Receipt::payloadBytes),
                                            field("signature", &Receipt::signature)};
};
template <>
struct RecordFields<ProofSignature> {
  static constexpr auto fields = std::tuple{field("signer_id", &ProofSignature::signerID),
                                            field("key_hash", &ProofSignature::keyHash),
                                            field("signature", &ProofSignature::signature)};
};
template <>
struct RecordFields<PublicRoots> {
  static constexpr auto fields = std::tuple{field("ENROLLMENT", &PublicRoots::enrollment),
                                            field("ATTESTATION", &PublicRoots::attestation),
                                            field("WITNESS", &PublicRoots::witness),
                                            field("INTEGRITY", &PublicRoots::integrity)};
};
template <>
struct RecordFields<RoleProfiles> {
  static constexpr auto fields =
      std::tuple{field("SIGN", &RoleProfiles::sign), field("AGREE", &RoleProfiles::agree)};
};
template <>
struct RecordFields<AttestationProfiles> {
  static constexpr auto fields = std::tuple{field("WINDOWS", &AttestationProfiles::windows),
                                            field("ANDROID", &AttestationProfiles::android)};
};
template <>
struct RecordFields<LocalTrust> {
  static constexpr auto fields =
      std::tuple{field("version", &LocalTrust::version), field("roots", &LocalTrust::roots),
                 field("attestation_profiles", &LocalTrust::profiles)};
};
template <>
struct RecordFields<ReleaseBox> {
  static constexpr auto fields =
      std::tuple{field("enc", &ReleaseBox::enc), field("ct", &ReleaseBox::ct)};
};

// ---- The generic codec ---------------------------------------------------------------------

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// The value kinds a field may have, each with its shape, decoding and encoding. `text` is the
// input the value was read from, for raw JSON members.
template <typename T>
struct Codec {
  static bool shape(const JsonValue& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      return v.isString();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return v.isNumber();
    } else if constexpr (std::is_same_v<T, bool>) {
      return v.kind() == JsonValue::Kind::boolean;
    } else if constexpr (std::is_same_v<T, RawJson>) {
      return v.isObject();
    } else if constexpr (IsOptional<T>::value) {
      return v.isNull() || Codec<typename T::value_type>::shape(v);
    } else if constexpr (IsVector<T>::value) {
      if (!v.isArray()) return false;
      for (const auto& e : v.elements()) {
        if (!Codec<typename T::value_type>::shape(e)) return false;
      }
      return true;
    } else if constexpr (IsMap<T>::value) {
      if (!v.isObject()) return false;
      for (const auto& [key, member] : v.members()) {
        if (!Codec<typename T::mapped_type>::shape(member)) return false;
      }
      return true;
    } else {
      static_assert(RecordType<T>, "a field type without a codec");
      if (!v.isObject()) return false;
      constexpr auto& fields = RecordFields<T>::fields;
      if (v.members().size() != std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>) {
        return false;
      }
      return std::apply(
          [&v](const auto&... f) {
            return ([&v](const auto& one) {
              const JsonValue* m = v.member(one.key);
              using Value = std::remove_cvref_t<decltype(std::declval<T&>().*(one.member))>;
              return m != nullptr && Codec<Value>::shape(*m);
            }(f) && ...);
          },
          fields);
    }
  }

  // Only called on a value that shape() accepted.
  static void decode(const JsonValue& v, std::string_view text, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
      out = v.asString();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      out = v.asUnsigned();
    } else if constexpr (std::is_same_v<T, bool>) {
      out = v.asBool();
    } else if constexpr (std::is_same_v<T, RawJson>) {
      out.text = std::string(text.substr(v.source().offset, v.source().length));
    } else if constexpr (IsOptional<T>::value) {
      if (v.isNull()) {
        out.reset();
      } else {
        Codec<typename T::value_type>::decode(v, text, out.emplace());
      }
    } else if constexpr (IsVector<T>::value) {
      out.clear();
      for (const auto& e : v.elements()) {
        Codec<typename T::value_type>::decode(e, text, out.emplace_back());
      }
    } else if constexpr (IsMap<T>::value) {
      out.clear();
      for (const auto& [key, member] : v.members()) {
        Codec<typename T::mapped_type>::decode(member, text, out[key]);
      }
    } else {
      std::apply(
          [&](const auto&... f) {
            (Codec<std::remove_cvref_t<decltype(out.*(f.member))>>::decode(*v.member(f.key), text,
                                                                           out.*(f.member)),
             ...);
          },
          RecordFields<T>::fields);
    }
  }

  // errEvidence for a value that cannot be written (a raw field that is not a JSON object, a
  // number at 2^53 or above, a string that is not UTF-8).
  static ScrResult<JsonValue> encode(const T& in) {
    if constexpr (std::is_same_v<T, std::string>) {
      return JsonValue::string(in);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      auto n = JsonValue::number(in);
      if (!n) return Err{errEvidence};
      return std::move(n).value();
    } else if constexpr (std::is_same_v<T, bool>) {
      return JsonValue::boolean(in);
    } else if constexpr (std::is_same_v<T, RawJson>) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(in.text.data());
      auto v = decodeJSON(std::span<const std::uint8_t>(p, in.text.size()));
      if (!v || !v->isObject()) return Err{errEvidence};
      return std::move(v).value();
    } else if constexpr (IsOptional<T>::value) {
      if (!in.has_value()) return JsonValue();
      return Codec<typename T::value_type>::encode(*in);
    } else if constexpr (IsVector<T>::value) {
      JsonValue::Array elements;
      for (const auto& e : in) {
        QELA_TRY_ASSIGN(value, Codec<typename T::value_type>::encode(e));
        elements.push_back(std::move(value));
      }
      return JsonValue::array(std::move(elements));
    } else if constexpr (IsMap<T>::value) {
      JsonValue::Object members;
      for (const auto& [key, e] : in) {
        QELA_TRY_ASSIGN(value, Codec<typename T::mapped_type>::encode(e));
        members.emplace_back(key, std::move(value));
      }
      auto object = JsonValue::object(std::move(members));
      if (!object) return Err{errEvidence};
      return std::move(object).value();
    } else {
      JsonValue::Object members;
      std::optional<Error> failed;
      std::apply(
          [&](const auto&... f) {
            (
                [&](const auto& one) {
                  if (failed) return;
                  auto value = Codec<std::remove_cvref_t<decltype(in.*(one.member))>>::encode(
                      in.*(one.member));
                  if (!value) {
                    failed = value.error();
                    return;
                  }
                  members.emplace_back(std::string(one.key), std::move(value).value());
                }(f),
                ...);
          },
          RecordFields<T>::fields);
      if (failed) return Err{*failed};
      auto object = JsonValue::object(std::move(members));
      if (!object) return Err{errEvidence};
      return std::move(object).value();
    }
  }
};

inline std::span<const std::uint8_t> bytesOfText(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace detail

// True when `value` has exactly the shape of T (see Codec::shape).
template <RecordType T>
bool dtoShape(const JsonValue& value) {
  return detail::Codec<T>::shape(value);
}

// Strict record decoding: the strict reader, the exact shape, then the fields. Every refusal,
// the reader's included, is errEvidence.
template <RecordType T>
ScrResult<T> decodeDTO(std::span<const std::uint8_t> bytes) {
  auto value = decodeJSON(bytes);
  if (!value || !dtoShape<T>(*value)) return Err{errEvidence};
  T record{};
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  detail::Codec<T>::decode(*value, text, record);
  return record;
}

// The canonical JSON text of a record.
template <RecordType T>
ScrResult<std::vector<std::uint8_t>> dtoBytes(const T& record) {
  QELA_TRY_ASSIGN(value, detail::Codec<T>::encode(record));
  std::vector<std::uint8_t> out;
  appendCanonical(out, value);
  if (out.empty() || out.size() > kJsonMax) return Err{errInput};
  return out;
}

// The record's canonical text framed under `tag`. The encoded value is framed as it stands: its
// canonical text is what reading the text back would give, so it is not written and read twice.
template <RecordType T>
ScrResult<std::vector<std::uint8_t>> dtoDomain(std::string_view tag, const T& record) {
  QELA_TRY_ASSIGN(value, detail::Codec<T>::encode(record));
  return domainOfValue(tag, value);
}

template <RecordType T>
ScrResult<std::string> dtoHash(std::string_view tag, const T& record) {
  QELA_TRY_ASSIGN(framed, dtoDomain(tag, record));
  return hash(framed);
}

template <RecordType T>
struct SignedRecord {
  std::vector<std::uint8_t> payload;  // the canonical bytes that were signed
  T record;
};

// The payload text must decode (base64url, at most 65536 bytes) to a text that is already
// canonical and has exactly the shape of T. Every refusal is errEvidence.
ScrResult<std::vector<std::uint8_t>> canonicalPayload(std::string_view payloadText);

// canonicalPayload, then decodeDTO, on one reading of the payload: the value that proves the
// text canonical is the one the record is taken from.
template <RecordType T>
ScrResult<SignedRecord<T>> signedDTO(std::string_view payloadText) {
  auto payload = decode64(payloadText, kJsonMax);
  if (!payload) return Err{errEvidence};
  const auto value = decodeJSON(*payload);
  if (!value) return Err{errEvidence};
  std::vector<std::uint8_t> again;
  again.reserve(payload->size());
  appendCanonical(again, *value);
  if (again != *payload || !dtoShape<T>(*value)) return Err{errEvidence};
  T record{};
  const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  detail::Codec<T>::decode(*value, text, record);
  return SignedRecord<T>{std::move(payload).value(), std::move(record)};
}

enum class Role { enrollment, attestation, witness, integrity };

// Checks the receipt's signature: signer named by the payload's "key_id" in the role's roots,
// message framed under `tag` over the payload. errEvidence for any failure; no check of
// version, time, purpose, account or nonce, and the trust is not validated here.
ScrStatus verifyReceipt(Role role, std::string_view tag, const Receipt& receipt,
                        std::span<const std::uint8_t> payload, const LocalTrust& trust);

template <RecordType T>
ScrResult<T> receiptPayload(Role role, std::string_view tag, const Receipt& receipt,
                            const LocalTrust& trust) {
  QELA_TRY_ASSIGN(signedRecord, signedDTO<T>(receipt.payloadBytes));
  QELA_TRY(verifyReceipt(role, tag, receipt, signedRecord.payload, trust));
  return std::move(signedRecord.record);
}

// Version 1, four well-formed profile hashes, 1 to 16 keys per role with well-formed
// identifiers, every key a valid P-256 SPKI and no key used twice across all roles.
ScrStatus validate(const LocalTrust& trust);

// 1 to 100 characters of A-Z, a-z, 0-9, "-" and "_".
bool isIdentifier(std::string_view text) noexcept;
// 64 characters of 0-9, a-f.
bool isHashText(std::string_view text) noexcept;

// At most 100 identifiers, strictly ascending in byte order.
bool sortedIDs(std::span<const std::string> ids) noexcept;

struct SignerPublic {
  std::string hash;  // key hash: hash of the SPKI DER
  std::string spki;  // the base64url text, unchanged
};

// A base64url SPKI that parseSPKI accepts, with its key hash. errEvidence otherwise.
ScrResult<SignerPublic> publicSigner(std::string_view spkiText);

}  // namespace qela::scr
