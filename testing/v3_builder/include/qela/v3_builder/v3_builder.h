#pragma once
// Test containers of format "QEL3", written from the byte layout with OpenSSL and the evidence
// kit (never with the crypto core): header, AES-256-GCM body, and the access manifest signed
// with the account's PC key, with an entry for the pinned phone and any extra recipients.
// Hooks change a record after it was derived and before it is signed or framed, so one rule is
// broken while everything else stays consistent.

#include <qela/evidence/forge.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qela::v3builder {

using evidence::Bytes;
using evidence::Json;

// What one recipient entry carries besides its identity.
struct SealedKey {
  Bytes enc;  // 1153 bytes
  Bytes ct;   // 48 bytes
};

// Seals the 32-byte file key to a recipient's 1251-byte hybrid public key with the envelope
// info and aad. The default makes boxes of the right form (random ML-KEM part, a valid point,
// 48 random bytes) that nothing can open; a test that opens containers passes a real sealer.
using Sealer = std::function<SealedKey(const Bytes& recipientBlob, const Bytes& info,
                                       const Bytes& aad, const Bytes& fileKey)>;

struct ExtraRecipient {
  std::string accountRef;
  std::shared_ptr<evidence::HybridKey> key;
};

struct ContainerSpec {
  std::string fileId = "file-1";
  std::uint64_t revision = 1;
  std::string name = "report.pdf";
  Bytes plaintext = Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'q', 'e', 'l', 'a'};
  std::vector<ExtraRecipient> extraRecipients{};
  Sealer sealer{};
  // Names: "header" (the V3Header before it is written), "manifest" (the V3Manifest before it
  // is signed, recipients sorted), "manifest_receipt" (the signed receipt).
  evidence::Tweaks tweaks{};
  // Runs on the header's canonical text before it is framed and hashed (reordered keys, spaces).
  std::function<void(std::string&)> headerText{};
  // Runs on the ciphertext and tag before they are framed and hashed (a tag that does not
  // authenticate in a container whose hashes and signature are all in order).
  std::function<void(Bytes& ciphertext, Bytes& tag)> sealedBody{};
};

// A container and where its parts lie, with what a correct inspection answers.
struct Container {
  Bytes bytes;
  Json header;
  std::string headerText;
  Json manifest;  // the signed V3Manifest payload
  Json receipt;   // {"payload_bytes", "signature"}
  Bytes fileKey;
  Json target;  // the FileTarget {file_id, revision, body_hash, access_manifest_hash, file_sha256}

  std::size_t headerStart = 8;
  std::size_t nonceStart = 0;
  std::size_t cipherStart = 0;
  std::size_t tagStart = 0;
  std::size_t manifestLenStart = 0;  // bodyEnd
  std::size_t manifestStart = 0;
};

// A container written for the account's current pin (owner, certificate hash, epoch, PC key).
Container buildContainer(const evidence::Account& account, const ContainerSpec& spec = {});

// The envelope context of one recipient, as both framings use it.
Json envelopeContext(const Json& manifest, const Json& recipient);

}  // namespace qela::v3builder
