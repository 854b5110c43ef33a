/*
 * Builds a whole container in one forward pass, appending each part to a single buffer and noting
 * offsets as it grows. The order carries the dependencies: the header text is authenticated by the
 * body encryption, the hash of everything up to the tag goes into the manifest, and the signed
 * manifest is framed last. Recipient boxes are sealed against fields of the unsigned manifest. The
 * hooks sit between these steps, so what a change reaches depends on where its hook runs. Failures
 * surface as exceptions.
 */
#include "qela/v3_builder/v3_builder.h"

#include <openssl/evp.h>
#include <qela/ossl.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace qela::v3builder {

namespace {

using namespace qela::evidence;

constexpr std::string_view kSuite = "HPKE-MLKEM768P256-HKDFSHA256-AES256GCM";

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// High byte first: 300 becomes 00 00 01 2C. Only the low 32 bits of a size are kept.
void appendBE32(Bytes& out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

struct Gcm {
  Bytes ciphertext;
  Bytes tag;
};

// The nonce length has to be set before the key and nonce are loaded, and the additional data goes
// in, with a null output, before any plaintext. The tag can be read only after the final call.
Gcm aesGcm(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  Gcm out{Bytes(plain.size()), Bytes(16)};
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    fail("aesGcm: init");
  }
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &n, plain.data(),
                                          static_cast<int>(plain.size())) != 1) {
    fail("aesGcm: update");
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1) {
    fail("aesGcm: final");
  }
  return out;
}

SealedKey shapeOnly(const Bytes&, const Bytes&, const Bytes&, const Bytes&) {
  const Json box = releaseBoxShape();
  return {unb64(box.at("enc").get<std::string>()), unb64(box.at("ct").get<std::string>())};
}

// The key is borrowed from the account or the spec, which the caller keeps alive during the build.
struct Entry {
  std::string accountRef;
  const HybridKey* key;
};

}  // namespace

Json envelopeContext(const Json& manifest, const Json& recipient) {
  return {{"file_id", manifest.at("file_id")},
          {"revision", manifest.at("revision")},
          {"body_hash", manifest.at("body_hash")},
          {"owner_account_ref", manifest.at("owner_account_ref")},
          {"recipient_account_ref", recipient.at("recipient_account_ref")},
          {"recipient_key_hash", recipient.at("recipient_key_hash")},
          {"suite", recipient.at("suite")},
          {"pair_cert_hash", manifest.at("pair_cert_hash")},
          {"binding_epoch", manifest.at("binding_epoch")}};
}

Container buildContainer(const Account& account, const ContainerSpec& spec) {
  const Json& pin = account.pin;
  if (pin.is_null()) fail("buildContainer: the account has no pin");
  const std::string owner = pin.at("account_ref").get<std::string>();
  Container c;
  c.fileKey = randomBytes(32);

  c.header = {{"version", 3},
              {"file_id", spec.fileId},
              {"revision", spec.revision},
              {"owner_account_ref", owner},
              {"name", spec.name},
              {"plain_sha256", sha256Hex(spec.plaintext)},
              {"plain_size", spec.plaintext.size()},
              {"algorithm", "AES-256-GCM"}};
  // Later steps read file_id, revision and owner_account_ref back from this header, so a changed
  // value carries through to the manifest and target, and a removed one makes at() throw.
  spec.tweaks.apply("header", c.header);
  c.headerText = canonicalJson(c.header);
  // Changes only the text; c.header keeps the values from before this hook.
  if (spec.headerText) spec.headerText(c.headerText);
  const Bytes headerBytes(c.headerText.begin(), c.headerText.end());

  const Bytes nonce = randomBytes(12);
  Gcm body = aesGcm(c.fileKey, nonce, frameText("file-body", headerBytes), spec.plaintext);
  // Offsets are taken from the buffer afterwards, so they stay right even if the hook changes a
  // length.
  if (spec.sealedBody) spec.sealedBody(body.ciphertext, body.tag);
  Bytes& out = c.bytes;
  out = {'Q', 'E', 'L', '3'};
  // Magic and length take 8 bytes. With a 200-byte header and 10-byte plaintext, the nonce starts
  // at 208, ciphertext at 220, tag at 230, manifest length at 246 and manifest at 250.
  appendBE32(out, headerBytes.size());
  append(out, headerBytes);
  c.nonceStart = out.size();
  append(out, nonce);
  c.cipherStart = out.size();
  append(out, body.ciphertext);
  c.tagStart = out.size();
  append(out, body.tag);
  c.manifestLenStart = out.size();
  // Must be taken before the manifest length is appended, since it covers exactly the magic
  // through the tag.
  const std::string bodyHash = sha256Hex(out);

  std::vector<Entry> entries{{owner, account.phone->hybrid()}};
  for (const auto& extra : spec.extraRecipients)
    entries.push_back({extra.accountRef, extra.key.get()});
  // The key hash settles the order when one account has several keys. The owner's entry need not
  // come first, and duplicates stay.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::make_pair(a.accountRef, a.key->keyHash()) <
           std::make_pair(b.accountRef, b.key->keyHash());
  });

  c.manifest = {{"version", 4},
                {"file_id", c.header.at("file_id")},
                {"revision", c.header.at("revision")},
                {"owner_account_ref", c.header.at("owner_account_ref")},
                {"body_hash", bodyHash},
                {"pair_cert_hash", pin.at("cert_hash")},
                {"binding_epoch", pin.at("epoch")},
                {"signer_key_hash", account.pc->signHash()},
                {"recipients", Json::array()}};
  const Sealer& sealer = spec.sealer ? spec.sealer : Sealer(shapeOnly);
  for (const Entry& e : entries) {
    Json r = {{"recipient_account_ref", e.accountRef},
              {"recipient_key_hash", e.key->keyHash()},
              {"suite", kSuite}};
    const Json envelope = envelopeContext(c.manifest, r);
    const SealedKey sealed = sealer(e.key->blob(), frame("file-envelope-info", envelope),
                                    frame("file-envelope-aad", envelope), c.fileKey);
    r["enc"] = b64(sealed.enc);
    r["ct"] = b64(sealed.ct);
    c.manifest["recipients"].push_back(r);
  }
  // The boxes are already sealed, so they keep the context from before this change, while the
  // signature covers the changed manifest.
  spec.tweaks.apply("manifest", c.manifest);
  c.receipt = receiptOf(account.pc->sign(), "access-manifest", c.manifest);
  spec.tweaks.apply("manifest_receipt", c.receipt);

  const Bytes manifestBytes = canonicalBytes(c.receipt);
  appendBE32(out, manifestBytes.size());
  c.manifestStart = out.size();
  append(out, manifestBytes);

  // Hashes the payload the receipt actually carries, so a receipt hook that replaces payload_bytes
  // changes this hash but not c.manifest.
  const Bytes payload = unb64(c.receipt.at("payload_bytes").get<std::string>());
  c.target = {{"file_id", c.header.at("file_id")},
              {"revision", c.header.at("revision")},
              {"body_hash", bodyHash},
              {"access_manifest_hash", sha256Hex(frameText("access-manifest", payload))},
              {"file_sha256", sha256Hex(out)}};
  return c;
}

}  // namespace qela::v3builder
