/*
 * Keeps P-256 keys in files, with OpenSSL doing the arithmetic and UserProtect sealing the private
 * scalars. createKey generates a key, seals its scalar together with the name and header, and
 * writes the file; openKey goes the other way and checks that scalar and public point belong
 * together. Both return a SoftwareKey, which holds the unsealed key in memory and does the signing
 * or key agreement. The provider must be opened first, and it must outlive its keys, since they
 * refer to its signing hook.
 */
#include "qela/keystore/software_key_storage_provider.h"

#include <openssl/core_names.h>

#include <cstring>

#include "key_folder.h"
#include "qela/keystore/ecdsa_signature.h"
#include "qela/ossl.h"
#include "qela/userprotect/user_protect.h"
#include "software_key_file.h"

namespace qela::platform {
namespace {

constexpr char kGroupName[] = "prime256v1";
constexpr std::size_t kScalarSize = 32;

KeyStoreError fromProtectError(ProtectError e) {
  switch (e) {
    case ProtectError::io:
      return KeyStoreError::io;
    case ProtectError::permission:
      return KeyStoreError::permission;
    case ProtectError::corrupt:
      return KeyStoreError::corrupt;
  }
  // Reached for a value outside the named enumerators; it is treated as a damaged seal.
  return KeyStoreError::corrupt;
}

// The public point of a private scalar, uncompressed.
std::optional<P256Point> publicPointOf(const BIGNUM* d) {
  ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  ossl::BnCtx bnCtx(BN_CTX_new());
  if (!group || !bnCtx) return std::nullopt;
  ossl::EcPoint q(EC_POINT_new(group.get()));
  P256Point out{};
  // Computes d times the group's generator. The written length must match the 65-byte array, so a
  // shorter encoding, such as that of the point at infinity, gives nullopt.
  if (!q || EC_POINT_mul(group.get(), q.get(), d, nullptr, nullptr, bnCtx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), bnCtx.get()) != out.size()) {
    return std::nullopt;
  }
  return out;
}

// An EC key from its parts; without a private scalar, a public key only. OpenSSL checks that
// the point lies on the curve.
ossl::PKey makeKey(const BIGNUM* d, std::span<const std::uint8_t> point) {
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1 ||
      (d != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1)) {
    return nullptr;
  }
  // The builder keeps references to the pushed point and scalar and copies them here, so both must
  // stay alive up to this call.
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return ossl::PKey(key);
}

// A key loaded in memory. Its role decides which one of signDigest and agree works; the other
// answers `wrongUse`.
class SoftwareKey final : public PersistedKey {
 public:
  SoftwareKey(KeyRole role, bool exportable, const P256Point& point, ossl::PKey key,
              const SigningHook& hook)
      : m_role(role),
        m_exportable(exportable),
        m_point(point),
        m_key(std::move(key)),
        m_hook(hook) {}

  KeyProperties properties() const override {
    KeyProperties p;
    p.lengthBits = 256;
    p.exportable = m_exportable;
    switch (m_role) {
      case KeyRole::signing:
        p.algorithm = KeyAlgorithm::ecdsaP256;
        p.allowsSigning = true;
        break;
      case KeyRole::agreement:
        p.algorithm = KeyAlgorithm::ecdhP256;
        p.allowsAgreement = true;
        break;
    }
    return p;
  }

  Result<P256Point, KeyStoreError> publicPoint() const override { return m_point; }

  Result<P256Signature, KeyStoreError> signDigest(
      std::span<const std::uint8_t, kSha256DigestSize> digest) override {
    // The role is checked before the hook runs, so the hook is not called for a key that can't
    // sign. An empty hook means no question is asked.
    if (m_role != KeyRole::signing) return Err{KeyStoreError::wrongUse};
    if (m_hook && !m_hook()) return Err{KeyStoreError::declined};
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    // The DER form of a P-256 signature takes at most 72 bytes: 2 for the sequence and 2 + 33 for
    // each integer.
    std::uint8_t der[80] = {};
    std::size_t derLen = sizeof der;
    // The input is already a digest. Naming SHA-256 tells OpenSSL what the 32 bytes are and does
    // not hash them again.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der, &derLen, digest.data(), digest.size()) != 1) {
      return Err{KeyStoreError::device};
    }
    const std::uint8_t* p = der;
    ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    if (!sig) return Err{KeyStoreError::device};
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s remain owned by sig and must not be freed here.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    std::uint8_t rBytes[kScalarSize] = {};
    std::uint8_t sBytes[kScalarSize] = {};
    if (BN_bn2binpad(r, rBytes, sizeof rBytes) < 0 || BN_bn2binpad(s, sBytes, sizeof sBytes) < 0) {
      return Err{KeyStoreError::device};
    }
    // OpenSSL may return either half of the range for s, so the signature is brought to the low
    // form here.
    std::optional<P256Signature> out = lowSSignature(rBytes, sBytes);
    if (!out) return Err{KeyStoreError::device};
    return *out;
  }

  Result<SecretBytes, KeyStoreError> agree(std::span<const std::uint8_t> peerPoint) override {
    if (m_role != KeyRole::agreement) return Err{KeyStoreError::wrongUse};
    // The size is tested first, so an empty span is not indexed.
    if (peerPoint.size() != kP256PointSize || peerPoint[0] != 0x04) {
      return Err{KeyStoreError::badInput};
    }
    // A point off the curve fails here, before the private key is involved.
    ossl::PKey peer = makeKey(nullptr, peerPoint);
    if (!peer) return Err{KeyStoreError::badInput};
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    SecretBytes shared(kScalarSize);
    std::size_t len = shared.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
      return Err{KeyStoreError::badInput};
    }
    // The secret is the x coordinate of the shared point, in 32 bytes with leading zeros kept.
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kScalarSize) {
      return Err{KeyStoreError::device};
    }
    return shared;
  }

 private:
  KeyRole m_role;
  bool m_exportable;
  P256Point m_point;
  ossl::PKey m_key;
  // A reference into the provider's Config, not a copy, so the key must not sign after the
  // provider is gone.
  const SigningHook& m_hook;
};

}  // namespace

// Holds the state of the provider. Its address stays fixed behind the unique_ptr, which the keys
// need for their reference to the signing hook.
class SoftwareKeyStorageProvider::Impl {
 public:
  Impl(Config config, UserProtect& protect)
      : m_config(std::move(config)), m_folder(m_config.keyFolder), m_protect(protect) {}

  Status<KeyStoreError> open() {
    if (m_open) return {};
    QELA_TRY(m_folder.open());
    m_open = true;
    return {};
  }

  bool isOpen() const noexcept { return m_open; }

  Result<std::unique_ptr<PersistedKey>, KeyStoreError> openKey(std::string_view name) {
    if (!m_open) return Err{KeyStoreError::unavailable};
    QELA_TRY_ASSIGN(bytes, m_folder.read(name, kMaxSoftwareKeyFile));
    std::optional<SoftwareKeyFile> file = decodeSoftwareKeyFile(bytes);
    if (!file) return Err{KeyStoreError::corrupt};
    // The associated data is rebuilt from the name asked for and the header just read, so the seal
    // opens only if both are as they were at creation.
    auto scalar = m_protect.unprotect(file->sealedPrivate, softwareKeyAssociatedData(name, *file));
    if (!scalar.ok()) return Err{fromProtectError(scalar.error())};
    if (scalar->size() != kScalarSize) return Err{KeyStoreError::corrupt};
    // Uses OpenSSL's secure heap where the process has set one up.
    ossl::SecureBn d(BN_secure_new());
    if (!d || BN_bin2bn(scalar->data(), static_cast<int>(scalar->size()), d.get()) == nullptr) {
      return Err{KeyStoreError::device};
    }
    // The stored public key must be the one of the sealed scalar.
    std::optional<P256Point> derived = publicPointOf(d.get());
    if (!derived || *derived != file->publicPoint) return Err{KeyStoreError::corrupt};
    ossl::PKey key = makeKey(d.get(), file->publicPoint);
    if (!key) return Err{KeyStoreError::corrupt};
    return std::unique_ptr<PersistedKey>(std::make_unique<SoftwareKey>(
        file->role, file->exportable, file->publicPoint, std::move(key), m_config.signingHook));
  }

  Result<std::unique_ptr<PersistedKey>, KeyStoreError> createKey(std::string_view name,
                                                                 KeyRole role) {
    if (!m_open) return Err{KeyStoreError::unavailable};
    // Tested before the key is generated, since writeNew would otherwise refuse the name only
    // after the work was done.
    if (!isValidKeyName(name)) return Err{KeyStoreError::invalidName};
    ossl::PKey key(EVP_EC_gen("P-256"));
    if (!key) return Err{KeyStoreError::device};
    // Starting from null makes OpenSSL allocate the number; the caller then owns it, and the next
    // lines hand it to SecureBn.
    BIGNUM* rawD = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawD) != 1) {
      return Err{KeyStoreError::device};
    }
    ossl::SecureBn d(rawD);
    SecretBytes scalar(kScalarSize);
    SoftwareKeyFile file;
    // `exportable` keeps its default of false, which is also what the returned key reports.
    file.role = role;
    std::size_t pointLen = 0;
    if (BN_bn2binpad(d.get(), scalar.data(), static_cast<int>(scalar.size())) < 0 ||
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, file.publicPoint.data(),
                                        file.publicPoint.size(), &pointLen) != 1 ||
        pointLen != kP256PointSize || file.publicPoint[0] != 0x04) {
      return Err{KeyStoreError::device};
    }
    // Role and public point must be final by now, because the associated data covers them;
    // changing either afterwards would make the file impossible to open.
    auto sealed = m_protect.protect(scalar.span(), softwareKeyAssociatedData(name, file));
    if (!sealed.ok()) return Err{fromProtectError(sealed.error())};
    file.sealedPrivate = std::move(sealed).value();
    // The file is written before the key is handed out, so a caller does not get a key that was
    // not stored. If the name is taken, the new key is dropped and `exists` is returned.
    QELA_TRY(m_folder.writeNew(name, encodeSoftwareKeyFile(file)));
    return std::unique_ptr<PersistedKey>(std::make_unique<SoftwareKey>(
        role, false, file.publicPoint, std::move(key), m_config.signingHook));
  }

  Status<KeyStoreError> deleteKey(std::string_view name) {
    if (!m_open) return Err{KeyStoreError::unavailable};
    return m_folder.remove(name);
  }

 private:
  // Must be declared before m_folder, which is constructed from its keyFolder.
  Config m_config;
  KeyFolder m_folder;
  UserProtect& m_protect;
  bool m_open = false;
};

SoftwareKeyStorageProvider::SoftwareKeyStorageProvider(Config config, UserProtect& protect)
    : m_impl(std::make_unique<Impl>(std::move(config), protect)) {}
SoftwareKeyStorageProvider::~SoftwareKeyStorageProvider() = default;

std::filesystem::path SoftwareKeyStorageProvider::defaultKeyFolder(const XdgPaths& paths) {
  return paths.dataHome() / "QELA" / "SCR" / "software-keys";
}

Status<KeyStoreError> SoftwareKeyStorageProvider::open() { return m_impl->open(); }
bool SoftwareKeyStorageProvider::isOpen() const noexcept { return m_impl->isOpen(); }
// The default properties are returned whether or not the store is open, as there is no device to
// ask.
ProviderProperties SoftwareKeyStorageProvider::properties() const { return {}; }
Result<std::unique_ptr<PersistedKey>, KeyStoreError> SoftwareKeyStorageProvider::openKey(
    std::string_view name) {
  return m_impl->openKey(name);
}
Result<std::unique_ptr<PersistedKey>, KeyStoreError> SoftwareKeyStorageProvider::createKey(
    std::string_view name, KeyRole role) {
  return m_impl->createKey(name, role);
}
Status<KeyStoreError> SoftwareKeyStorageProvider::deleteKey(std::string_view name) {
  return m_impl->deleteKey(name);
}
Result<EndorsementKey, KeyStoreError> SoftwareKeyStorageProvider::endorsementKey() {
  return Err{KeyStoreError::notFound};
}

}  // namespace qela::platform
