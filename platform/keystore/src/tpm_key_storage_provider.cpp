/*
 * Makes and uses P-256 keys inside a TPM 2.0 and keeps their wrapped blobs in a KeyFolder. open()
 * connects, checks the TPM family and recreates the storage primary, under which createKey makes
 * keys and load() loads them. Each loaded key is a TpmKey that owns its TPM handle but borrows the
 * ESYS context and the signing hook, so keys must be destroyed before the provider.
 * endorsementKey() works apart from the key files and reads the TPM's own certificate and public
 * key.
 */
#include "qela/keystore/tpm_key_storage_provider.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <cstring>

#include "key_folder.h"
#include "qela/keystore/ecdsa_signature.h"

namespace qela::platform {
namespace {

// A key file: this magic, then the TPM's own marshalled TPM2B_PUBLIC and TPM2B_PRIVATE.
constexpr std::uint8_t kBlobMagic[4] = {'Q', 'K', 'T', '1'};
constexpr std::size_t kMaxBlobFile = 4096;

// TCG EK Credential Profile 2.0, 2.2.1.4: NV index of the RSA 2048 EK certificate, and the
// persistent handle where provisioning software keeps the EK.
constexpr TPM2_HANDLE kRsaEkCertificateIndex = 0x01C00002;
constexpr TPM2_HANDLE kPersistentEkHandle = 0x81010001;
// A TPM limits how much one NV read may return, so the certificate is fetched in pieces of this
// size.
constexpr std::size_t kNvReadChunk = 512;

// "2.0" as the TPM reports its family (TPM2_PT_FAMILY_INDICATOR).
constexpr std::uint32_t kFamily20 = 0x322E3000;

// ESYS allocates its output structures itself, and they must go back through Esys_Free. The
// wrappers take over a raw pointer right after the call, so early returns release it too.
template <typename T>
struct EsysDeleter {
  void operator()(T* p) const noexcept { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysDeleter<T>>;

// TSS error codes of the TPM itself mean the TPM refused our input; the others mean we could
// not talk to it.
bool isTpmRefusal(TSS2_RC rc) noexcept { return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER; }

// TCG TPM v2.0 Provisioning Guidance, 7.5.1: the ECC P-256 storage root key template.
TPM2B_PUBLIC storagePrimaryTemplate() {
  // A primary key is derived from the hierarchy's seed and this template, so the same template
  // gives the same key at each open(). A change to a field here, the sizes in `unique` included,
  // gives another parent, and the blobs stored so far would no longer load.
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                       TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                       TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  TPMS_ECC_PARMS& e = p.parameters.eccDetail;
  e.symmetric.algorithm = TPM2_ALG_AES;
  // A restricted decryption key is a storage key, and it needs a symmetric cipher to wrap its
  // children.
  e.symmetric.keyBits.aes = 128;
  e.symmetric.mode.aes = TPM2_ALG_CFB;
  e.scheme.scheme = TPM2_ALG_NULL;
  e.curveID = TPM2_ECC_NIST_P256;
  e.kdf.scheme = TPM2_ALG_NULL;
  p.unique.ecc.x.size = 32;
  p.unique.ecc.y.size = 32;
  return t;
}

// TCG EK Credential Profile 2.0, B.3.3, template L-1: the RSA 2048 endorsement key.
TPM2B_PUBLIC rsaEndorsementTemplate() {
  // The policy is part of the template and so goes into the derivation of the key. Other bytes
  // here would produce a different key from the one the certificate was issued for.
  static constexpr std::uint8_t kPolicySecretEndorsement[32] = {
      0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC,
      0x8D, 0x46, 0xA5, 0xD7, 0x24, 0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52,
      0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  p.type = TPM2_ALG_RSA;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_ADMINWITHPOLICY |
                       TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  p.authPolicy.size = sizeof kPolicySecretEndorsement;
  std::memcpy(p.authPolicy.buffer, kPolicySecretEndorsement, sizeof kPolicySecretEndorsement);
  TPMS_RSA_PARMS& r = p.parameters.rsaDetail;
  r.symmetric.algorithm = TPM2_ALG_AES;
  r.symmetric.keyBits.aes = 128;
  r.symmetric.mode.aes = TPM2_ALG_CFB;
  r.scheme.scheme = TPM2_ALG_NULL;
  r.keyBits = 2048;
  // Zero stands for the default exponent, 65537.
  r.exponent = 0;
  p.unique.rsa.size = 256;
  return t;
}

// The template for new keys. They are not restricted, so they accept digests and peer points from
// outside the TPM, and they need no symmetric cipher because they are no parents themselves. The
// role sets exactly one of the two uses and ties the key to one scheme.
TPM2B_PUBLIC childKeyTemplate(KeyRole role) {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  // fixedTPM and fixedParent: the key can never be duplicated out of this TPM.
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH;
  TPMS_ECC_PARMS& e = p.parameters.eccDetail;
  e.symmetric.algorithm = TPM2_ALG_NULL;
  e.curveID = TPM2_ECC_NIST_P256;
  e.kdf.scheme = TPM2_ALG_NULL;
  switch (role) {
    case KeyRole::signing:
      p.objectAttributes |= TPMA_OBJECT_SIGN_ENCRYPT;
      e.scheme.scheme = TPM2_ALG_ECDSA;
      e.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
      break;
    case KeyRole::agreement:
      p.objectAttributes |= TPMA_OBJECT_DECRYPT;
      e.scheme.scheme = TPM2_ALG_ECDH;
      e.scheme.details.ecdh.hashAlg = TPM2_ALG_SHA256;
      break;
  }
  return t;
}

// Judges a key by the public area that the TPM enforces, not by a role noted elsewhere. A key that
// is not ECC returns early with just `exportable` worked out.
KeyProperties propertiesOf(const TPMT_PUBLIC& p) {
  KeyProperties props;
  const TPMA_OBJECT a = p.objectAttributes;
  constexpr TPMA_OBJECT kBound =
      TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN;
  // A key the TPM did not generate itself, or one that may be duplicated, exists outside it.
  props.exportable = (a & kBound) != kBound;
  if (p.type != TPM2_ALG_ECC) return props;
  const TPMS_ECC_PARMS& e = p.parameters.eccDetail;
  if (e.curveID == TPM2_ECC_NIST_P256) props.lengthBits = 256;
  // A restricted key works only on data in the TPM's own formats, so it counts for neither use
  // here.
  const bool restricted = (a & TPMA_OBJECT_RESTRICTED) != 0;
  props.allowsSigning = !restricted && (a & TPMA_OBJECT_SIGN_ENCRYPT) != 0;
  props.allowsAgreement = !restricted && (a & TPMA_OBJECT_DECRYPT) != 0;
  // The algorithm is set when curve, scheme and a single use all agree. A key with both uses, or
  // with another scheme, keeps the default, and signDigest and agree each compare against the
  // algorithm they need.
  if (props.lengthBits == 256 && props.allowsSigning && !props.allowsAgreement &&
      e.scheme.scheme == TPM2_ALG_ECDSA && e.scheme.details.ecdsa.hashAlg == TPM2_ALG_SHA256) {
    props.algorithm = KeyAlgorithm::ecdsaP256;
  } else if (props.lengthBits == 256 && props.allowsAgreement && !props.allowsSigning &&
             e.scheme.scheme == TPM2_ALG_ECDH) {
    props.algorithm = KeyAlgorithm::ecdhP256;
  }
  return props;
}

std::vector<std::uint8_t> encodeBlob(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  // Sized by the in-memory structures and cut down to what was marshalled. Each marshal call
  // starts at `offset` and moves it on, so the private part follows directly after the public one.
  // An empty vector means failure.
  std::vector<std::uint8_t> out(sizeof kBlobMagic + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
  std::memcpy(out.data(), kBlobMagic, sizeof kBlobMagic);
  std::size_t offset = sizeof kBlobMagic;
  if (Tss2_MU_TPM2B_PUBLIC_Marshal(&pub, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Marshal(&priv, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS) {
    return {};
  }
  out.resize(offset);
  return out;
}

bool decodeBlob(std::span<const std::uint8_t> bytes, TPM2B_PUBLIC& pub, TPM2B_PRIVATE& priv) {
  if (bytes.size() < sizeof kBlobMagic ||
      std::memcmp(bytes.data(), kBlobMagic, sizeof kBlobMagic) != 0) {
    return false;
  }
  std::size_t offset = sizeof kBlobMagic;
  pub = {};
  priv = {};
  // Both parts must parse and together use up the whole file; trailing bytes make it invalid.
  return Tss2_MU_TPM2B_PUBLIC_Unmarshal(bytes.data(), bytes.size(), &offset, &pub) ==
             TSS2_RC_SUCCESS &&
         Tss2_MU_TPM2B_PRIVATE_Unmarshal(bytes.data(), bytes.size(), &offset, &priv) ==
             TSS2_RC_SUCCESS &&
         offset == bytes.size();
}

class TpmKey final : public PersistedKey {
 public:
  TpmKey(ESYS_CONTEXT* esys, ESYS_TR handle, const TPMT_PUBLIC& pub, const SigningHook& hook)
      : m_esys(esys), m_handle(handle), m_public(pub), m_hook(hook) {}
  // A loaded key takes up a transient slot in the TPM until it is flushed. The context must still
  // be open at this point, which is why the provider has to outlive the key.
  ~TpmKey() override { Esys_FlushContext(m_esys, m_handle); }
  TpmKey(const TpmKey&) = delete;
  TpmKey& operator=(const TpmKey&) = delete;

  KeyProperties properties() const override { return propertiesOf(m_public); }

  Result<P256Point, KeyStoreError> publicPoint() const override {
    const TPMS_ECC_POINT& q = m_public.unique.ecc;
    // The sizes are checked before the copies below, which subtract them from 32 and would
    // otherwise write outside the array.
    if (m_public.type != TPM2_ALG_ECC || q.x.size > 32 || q.y.size > 32) {
      return Err{KeyStoreError::wrongUse};
    }
    P256Point out{};
    out[0] = 0x04;
    // Coordinates may come without leading zeros, so they are right-aligned. An x of 31 bytes
    // starts at out[2] and leaves out[1] zero.
    std::memcpy(out.data() + 1 + (32 - q.x.size), q.x.buffer, q.x.size);
    std::memcpy(out.data() + 33 + (32 - q.y.size), q.y.buffer, q.y.size);
    return out;
  }

  Result<P256Signature, KeyStoreError> signDigest(
      std::span<const std::uint8_t, kSha256DigestSize> digest) override {
    // Checked before the hook, so the hook is not called for a key that can't sign.
    if (properties().algorithm != KeyAlgorithm::ecdsaP256) return Err{KeyStoreError::wrongUse};
    if (m_hook && !m_hook()) return Err{KeyStoreError::declined};
    TPM2B_DIGEST in{};
    in.size = kSha256DigestSize;
    std::memcpy(in.buffer, digest.data(), digest.size());
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    // A null ticket: the digest was not made by the TPM, which an unrestricted key allows.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* raw = nullptr;
    // The password session uses the key's own authorisation value. createKey sets none, so it is
    // empty.
    const TSS2_RC rc = Esys_Sign(m_esys, m_handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                 &in, &scheme, &validation, &raw);
    secureWipe(in.buffer, sizeof in.buffer);
    EsysPtr<TPMT_SIGNATURE> sig(raw);
    if (rc != TSS2_RC_SUCCESS || !sig || sig->sigAlg != TPM2_ALG_ECDSA) {
      return Err{KeyStoreError::device};
    }
    const TPMS_SIGNATURE_ECC& ecc = sig->signature.ecdsa;
    // r and s come with their own lengths, possibly below 32 bytes; lowSSignature pads them and
    // brings s to the low form.
    std::optional<P256Signature> out = lowSSignature({ecc.signatureR.buffer, ecc.signatureR.size},
                                                     {ecc.signatureS.buffer, ecc.signatureS.size});
    if (!out) return Err{KeyStoreError::device};
    return *out;
  }

  Result<SecretBytes, KeyStoreError> agree(std::span<const std::uint8_t> peerPoint) override {
    // Relies on propertiesOf, so a key that may decrypt but has another scheme is refused as well.
    if (properties().algorithm != KeyAlgorithm::ecdhP256) return Err{KeyStoreError::wrongUse};
    if (peerPoint.size() != kP256PointSize || peerPoint[0] != 0x04) {
      return Err{KeyStoreError::badInput};
    }
    TPM2B_ECC_POINT in{};
    in.point.x.size = 32;
    in.point.y.size = 32;
    // The point is 0x04, then x in bytes 1 to 32 and y in bytes 33 to 64.
    std::memcpy(in.point.x.buffer, peerPoint.data() + 1, 32);
    std::memcpy(in.point.y.buffer, peerPoint.data() + 33, 32);
    TPM2B_ECC_POINT* raw = nullptr;
    const TSS2_RC rc =
        Esys_ECDH_ZGen(m_esys, m_handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in, &raw);
    EsysPtr<TPM2B_ECC_POINT> z(raw);
    if (rc != TSS2_RC_SUCCESS || !z) {
      // The TPM checks that the peer point lies on the curve.
      return Err{isTpmRefusal(rc) ? KeyStoreError::badInput : KeyStoreError::device};
    }
    const TPM2B_ECC_PARAMETER& x = z->point.x;
    SecretBytes shared(32);
    // Worked out before the wipe, because x refers into the structure that is about to be cleared.
    const bool fits = x.size <= 32;
    // The secret is x alone, right-aligned to 32 bytes, so a value with leading zeros has the same
    // form as in the software store.
    if (fits) std::memcpy(shared.data() + (32 - x.size), x.buffer, x.size);
    // Wiped before Esys_Free returns the memory, and before the error return, so the shared point
    // is not left on the heap either way.
    secureWipe(z.get(), sizeof(TPM2B_ECC_POINT));
    if (!fits) return Err{KeyStoreError::device};
    return shared;
  }

 private:
  ESYS_CONTEXT* m_esys;
  ESYS_TR m_handle;
  TPMT_PUBLIC m_public;
  const SigningHook& m_hook;
};

}  // namespace

// Owns the connection to the TPM. A non-null m_esys is the sign that the provider is open, and
// close() brings the object back to its initial state.
class TpmKeyStorageProvider::Impl {
 public:
  explicit Impl(Config config) : m_config(std::move(config)), m_folder(m_config.keyFolder) {}
  ~Impl() { close(); }

  // Sets up in order of dependence: folder, TCTI, ESYS context, family check, storage primary. A
  // failure after the TCTI is up goes through close(), so isOpen() stays false and open() may be
  // tried again.
  Status<KeyStoreError> open() {
    if (m_esys != nullptr) return {};
    QELA_TRY(m_folder.open());
    if (Tss2_TctiLdr_Initialize(m_config.tcti.c_str(), &m_tcti) != TSS2_RC_SUCCESS) {
      m_tcti = nullptr;
      return Err{KeyStoreError::unavailable};
    }
    if (Esys_Initialize(&m_esys, m_tcti, nullptr) != TSS2_RC_SUCCESS) {
      m_esys = nullptr;
      // With m_esys null, close() skips the ESYS part and releases just the TCTI.
      close();
      return Err{KeyStoreError::unavailable};
    }
    Status<KeyStoreError> ready = readFamily();
    if (ready.ok()) ready = createStoragePrimary();
    if (!ready.ok()) close();
    return ready;
  }

  bool isOpen() const noexcept { return m_esys != nullptr; }

  // Reports the defaults until readFamily has succeeded, so ask after open() to learn whether the
  // store is hardware.
  ProviderProperties properties() const { return m_properties; }

  Result<std::unique_ptr<PersistedKey>, KeyStoreError> openKey(std::string_view name) {
    if (!isOpen()) return Err{KeyStoreError::unavailable};
    QELA_TRY_ASSIGN(bytes, m_folder.read(name, kMaxBlobFile));
    TPM2B_PUBLIC pub{};
    TPM2B_PRIVATE priv{};
    if (!decodeBlob(bytes, pub, priv)) return Err{KeyStoreError::corrupt};
    return load(pub, priv);
  }

  Result<std::unique_ptr<PersistedKey>, KeyStoreError> createKey(std::string_view name,
                                                                 KeyRole role) {
    if (!isOpen()) return Err{KeyStoreError::unavailable};
    if (!isValidKeyName(name)) return Err{KeyStoreError::invalidName};
    // Skips a needless key generation; writeNew still refuses a key that appears meanwhile.
    auto existing = m_folder.read(name, kMaxBlobFile);
    // A read error other than `notFound` is passed on as it is, so a damaged or unreadable file
    // under this name blocks creation and is not replaced.
    if (existing.ok() || existing.error() != KeyStoreError::notFound) {
      return Err{existing.ok() ? KeyStoreError::exists : existing.error()};
    }
    // Left empty: the key gets no password, and the TPM generates the private part itself, as the
    // template's SENSITIVEDATAORIGIN asks.
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC templ = childKeyTemplate(role);
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* rawPriv = nullptr;
    TPM2B_PUBLIC* rawPub = nullptr;
    // Esys_Create returns the wrapped key without loading it, so load() has to follow before it
    // can be used.
    const TSS2_RC rc =
        Esys_Create(m_esys, m_primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                    &templ, &outside, &pcrs, &rawPriv, &rawPub, nullptr, nullptr, nullptr);
    EsysPtr<TPM2B_PRIVATE> priv(rawPriv);
    EsysPtr<TPM2B_PUBLIC> pub(rawPub);
    if (rc != TSS2_RC_SUCCESS || !priv || !pub) return Err{KeyStoreError::device};
    const std::vector<std::uint8_t> blob = encodeBlob(*pub, *priv);
    if (blob.empty()) return Err{KeyStoreError::device};
    // Stored before it is loaded, so a key in use has its file. If loading then fails, the file
    // stays and openKey can try it again.
    QELA_TRY(m_folder.writeNew(name, blob));
    return load(*pub, *priv);
  }

  Status<KeyStoreError> deleteKey(std::string_view name) {
    if (!isOpen()) return Err{KeyStoreError::unavailable};
    // The TPM keeps nothing of a key but its wrapped blob, so removing the file destroys it.
    return m_folder.remove(name);
  }

  Result<EndorsementKey, KeyStoreError> endorsementKey() {
    if (!isOpen()) return Err{KeyStoreError::unavailable};
    EndorsementKey ek;
    // Both parts are required: without a certificate the call ends here and the public key is not
    // read.
    QELA_TRY_ASSIGN(certificate, readEkCertificate());
    QELA_TRY_ASSIGN(publicKey, readEkPublic());
    ek.certificate = std::move(certificate);
    ek.publicKey = std::move(publicKey);
    return ek;
  }

 private:
  // The order matters: the flush needs the context, and the context talks through the TCTI, so the
  // TCTI goes last. Repeating the call is harmless, since the handles are reset here.
  void close() noexcept {
    if (m_esys != nullptr) {
      if (m_primary != ESYS_TR_NONE) Esys_FlushContext(m_esys, m_primary);
      Esys_Finalize(&m_esys);
    }
    m_primary = ESYS_TR_NONE;
    m_esys = nullptr;
    if (m_tcti != nullptr) Tss2_TctiLdr_Finalize(&m_tcti);
    m_tcti = nullptr;
    m_properties = {};
  }

  Status<KeyStoreError> readFamily() {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* raw = nullptr;
    const TSS2_RC rc =
        Esys_GetCapability(m_esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                           TPM2_CAP_TPM_PROPERTIES, TPM2_PT_FAMILY_INDICATOR, 1, &more, &raw);
    EsysPtr<TPMS_CAPABILITY_DATA> caps(raw);
    if (rc != TSS2_RC_SUCCESS || !caps) return Err{KeyStoreError::unavailable};
    const TPML_TAGGED_TPM_PROPERTY& props = caps->data.tpmProperties;
    // The TPM answers a capability query with properties from the requested one onwards, so the
    // tag must be checked as well as the value; `count` comes first because the list may be empty.
    if (props.count < 1 || props.tpmProperty[0].property != TPM2_PT_FAMILY_INDICATOR ||
        props.tpmProperty[0].value != kFamily20) {
      return Err{KeyStoreError::unavailable};
    }
    m_properties.hardware = true;
    m_properties.tpmVersion = 2;
    return {};
  }

  Status<KeyStoreError> createStoragePrimary() {
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC templ = storagePrimaryTemplate();
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    // Authorises with an empty owner password, as none is set on the context. An owner hierarchy
    // that has a password makes this fail, and the store is then `unavailable`.
    const TSS2_RC rc = Esys_CreatePrimary(m_esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                          ESYS_TR_NONE, &sensitive, &templ, &outside, &pcrs,
                                          &m_primary, nullptr, nullptr, nullptr, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
      // Keeps close() from flushing a handle that was not created.
      m_primary = ESYS_TR_NONE;
      return Err{KeyStoreError::unavailable};
    }
    return {};
  }

  // The common last step of openKey and createKey: loads the wrapped key under the storage primary
  // and hands the resulting handle to a TpmKey, which flushes it on destruction.
  Result<std::unique_ptr<PersistedKey>, KeyStoreError> load(const TPM2B_PUBLIC& pub,
                                                            const TPM2B_PRIVATE& priv) {
    ESYS_TR handle = ESYS_TR_NONE;
    const TSS2_RC rc = Esys_Load(m_esys, m_primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                 &priv, &pub, &handle);
    // The TPM refuses a blob that was damaged, or wrapped by another TPM or owner.
    if (rc != TSS2_RC_SUCCESS) {
      return Err{isTpmRefusal(rc) ? KeyStoreError::corrupt : KeyStoreError::device};
    }
    return std::unique_ptr<PersistedKey>(
        std::make_unique<TpmKey>(m_esys, handle, pub.publicArea, m_config.signingHook));
  }

  Result<std::vector<std::uint8_t>, KeyStoreError> readEkCertificate() {
    ESYS_TR index = ESYS_TR_NONE;
    // Looks up the index and makes an ESYS object for it. That object lives in the context, not in
    // the TPM, so each way out from here on calls Esys_TR_Close.
    if (Esys_TR_FromTPMPublic(m_esys, kRsaEkCertificateIndex, ESYS_TR_NONE, ESYS_TR_NONE,
                              ESYS_TR_NONE, &index) != TSS2_RC_SUCCESS) {
      return Err{KeyStoreError::notFound};
    }
    TPM2B_NV_PUBLIC* rawPublic = nullptr;
    const TSS2_RC rc = Esys_NV_ReadPublic(m_esys, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                          &rawPublic, nullptr);
    EsysPtr<TPM2B_NV_PUBLIC> nvPublic(rawPublic);
    if (rc != TSS2_RC_SUCCESS || !nvPublic) {
      Esys_TR_Close(m_esys, &index);
      return Err{KeyStoreError::notFound};
    }
    const TPMA_NV attrs = nvPublic->nvPublic.attributes;
    const std::size_t size = nvPublic->nvPublic.dataSize;
    ESYS_TR auth = ESYS_TR_NONE;
    // The index's own authorisation is preferred, then the owner's. An index that allows neither,
    // for example one readable by policy alone, is reported as `notFound`.
    if ((attrs & TPMA_NV_AUTHREAD) != 0) {
      auth = index;
    } else if ((attrs & TPMA_NV_OWNERREAD) != 0) {
      auth = ESYS_TR_RH_OWNER;
    }
    // A defined index that was never written can't be read, so it counts as having no certificate.
    if (auth == ESYS_TR_NONE || (attrs & TPMA_NV_WRITTEN) == 0 || size == 0) {
      Esys_TR_Close(m_esys, &index);
      return Err{KeyStoreError::notFound};
    }
    std::vector<std::uint8_t> out;
    out.reserve(size);
    while (out.size() < size) {
      // dataSize is a 16-bit field, so neither the chunk nor the offset loses bits in its cast. A
      // size of 1200 is read as 512, 512 and 176 bytes at offsets 0, 512 and 1024.
      const auto chunk = static_cast<UINT16>(std::min(kNvReadChunk, size - out.size()));
      TPM2B_MAX_NV_BUFFER* rawData = nullptr;
      const TSS2_RC readRc =
          Esys_NV_Read(m_esys, auth, index, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, chunk,
                       static_cast<UINT16>(out.size()), &rawData);
      EsysPtr<TPM2B_MAX_NV_BUFFER> data(rawData);
      // A reply of another length is an error, so each round adds exactly `chunk` bytes and the
      // loop ends at `size`.
      if (readRc != TSS2_RC_SUCCESS || !data || data->size != chunk) {
        Esys_TR_Close(m_esys, &index);
        return Err{KeyStoreError::device};
      }
      out.insert(out.end(), data->buffer, data->buffer + data->size);
    }
    Esys_TR_Close(m_esys, &index);
    return out;
  }

  // The EK public area as the TPM marshals a TPMT_PUBLIC: from the persistent EK when one was
  // provisioned, otherwise recreated from the standard template (the same key, from the seed).
  Result<std::vector<std::uint8_t>, KeyStoreError> readEkPublic() {
    TPM2B_PUBLIC* rawPub = nullptr;
    ESYS_TR persistent = ESYS_TR_NONE;
    if (Esys_TR_FromTPMPublic(m_esys, kPersistentEkHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                              &persistent) == TSS2_RC_SUCCESS) {
      // The return code is not needed: after a failed read rawPub is null, and the key is
      // recreated below.
      Esys_ReadPublic(m_esys, persistent, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &rawPub,
                      nullptr, nullptr);
      Esys_TR_Close(m_esys, &persistent);
    }
    if (rawPub == nullptr) {
      const TPM2B_SENSITIVE_CREATE sensitive{};
      const TPM2B_PUBLIC templ = rsaEndorsementTemplate();
      const TPM2B_DATA outside{};
      const TPML_PCR_SELECTION pcrs{};
      ESYS_TR ek = ESYS_TR_NONE;
      if (Esys_CreatePrimary(m_esys, ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                             ESYS_TR_NONE, &sensitive, &templ, &outside, &pcrs, &ek, &rawPub,
                             nullptr, nullptr, nullptr) != TSS2_RC_SUCCESS) {
        return Err{KeyStoreError::device};
      }
      // Just the public area is wanted, so the transient slot is given back at once.
      Esys_FlushContext(m_esys, ek);
    }
    EsysPtr<TPM2B_PUBLIC> pub(rawPub);
    if (!pub) return Err{KeyStoreError::device};
    std::vector<std::uint8_t> out(sizeof(TPMT_PUBLIC));
    std::size_t offset = 0;
    // Marshals the inner TPMT_PUBLIC, so the result lacks the two-byte size that a TPM2B_PUBLIC
    // starts with.
    if (Tss2_MU_TPMT_PUBLIC_Marshal(&pub->publicArea, out.data(), out.size(), &offset) !=
        TSS2_RC_SUCCESS) {
      return Err{KeyStoreError::device};
    }
    out.resize(offset);
    return out;
  }

  // Must be declared before m_folder, which is constructed from it. Loaded keys also refer to its
  // signingHook.
  Config m_config;
  KeyFolder m_folder;
  TSS2_TCTI_CONTEXT* m_tcti = nullptr;
  ESYS_CONTEXT* m_esys = nullptr;
  // ESYS_TR_NONE means there is no primary to flush; close() and createStoragePrimary keep to
  // this.
  ESYS_TR m_primary = ESYS_TR_NONE;
  ProviderProperties m_properties;
};

TpmKeyStorageProvider::TpmKeyStorageProvider(Config config)
    : m_impl(std::make_unique<Impl>(std::move(config))) {}
// Destroying the Impl runs close(), which flushes the primary and ends the connection.
TpmKeyStorageProvider::~TpmKeyStorageProvider() = default;

std::filesystem::path TpmKeyStorageProvider::defaultKeyFolder(const XdgPaths& paths) {
  return paths.dataHome() / "QELA" / "SCR" / "tpm-keys";
}

Status<KeyStoreError> TpmKeyStorageProvider::open() { return m_impl->open(); }
bool TpmKeyStorageProvider::isOpen() const noexcept { return m_impl->isOpen(); }
ProviderProperties TpmKeyStorageProvider::properties() const { return m_impl->properties(); }
Result<std::unique_ptr<PersistedKey>, KeyStoreError> TpmKeyStorageProvider::openKey(
    std::string_view name) {
  return m_impl->openKey(name);
}
Result<std::unique_ptr<PersistedKey>, KeyStoreError> TpmKeyStorageProvider::createKey(
    std::string_view name, KeyRole role) {
  return m_impl->createKey(name, role);
}
Status<KeyStoreError> TpmKeyStorageProvider::deleteKey(std::string_view name) {
  return m_impl->deleteKey(name);
}
Result<EndorsementKey, KeyStoreError> TpmKeyStorageProvider::endorsementKey() {
  return m_impl->endorsementKey();
}

}  // namespace qela::platform
