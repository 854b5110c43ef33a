// One suite for both key stores: the TPM one on a private swtpm, the software one under a
// test user-protection key.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>

#include "qela/keystore/ecdsa_signature.h"
#include "qela/keystore/platform_provider.h"
#include "qela/keystore/software_key_storage_provider.h"
#include "qela/keystore/tpm_key_storage_provider.h"
#include "qela/ossl.h"
#include "qela/userprotect/user_protect.h"
#include "software_key_file.h"
#include "swtpm_fixture.h"

namespace qela::platform {
namespace {

using testing::Swtpm;
using testing::TempDir;

// Names of the form the host gives its keys.
const std::string kKeyA = "qela_scr_a_v1_" + std::string(64, 'a');
// Shares its 64-letter ending with kKeyA and differs in the part before it, while kOtherAccountKey
// differs from kKeyA in the ending alone.
const std::string kKeyB = "qela_scr_b_v1_" + std::string(64, 'a');
const std::string kOtherAccountKey = "qela_scr_a_v1_" + std::string(64, 'b');

// A file that cannot be opened reads as an empty vector, so the caller has to check the size.
std::vector<std::uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// O_EXCL makes this fail when the path exists, so a caller replacing a key file removes the old
// one first. Mode 0600 is what the stores accept; with wider access they would report permission
// before looking at the content. A failed ASSERT leaves this helper, not the calling test.
void writePrivateFile(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Turns an uncompressed point into an OpenSSL public key, using OpenSSL's own name for P-256. The
// result is null if OpenSSL refuses the point, which opensslVerifies reports as a failed
// verification.
ossl::PKey publicKeyOf(const P256Point& point) {
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return ossl::PKey(key);
}

// ECDSA verification by OpenSSL of r || s over a digest.
bool opensslVerifies(const P256Point& point, std::span<const std::uint8_t, 32> digest,
                     const P256Signature& sig) {
  ossl::PKey key = publicKeyOf(point);
  if (!key) return false;
  ossl::EcdsaSig ecdsa(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
  // The set0 call hands r and s over to the ECDSA_SIG, which frees them; freeing them here as well
  // would be a double free.
  ECDSA_SIG_set0(ecdsa.get(), r, s);
  unsigned char* der = nullptr;
  // EVP_PKEY_verify wants the DER form of the signature, not the raw 64 bytes. With der null on
  // entry, i2d allocates the buffer, hence the OPENSSL_free below.
  const int derLen = i2d_ECDSA_SIG(ecdsa.get(), &der);
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // The length is tested first, so a negative error result is not cast to a huge size. The digest
  // goes in as it is; nothing is hashed again at this level.
  const bool ok = derLen > 0 && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derLen), digest.data(),
                                  digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Gives the 65-byte uncompressed encoding, a format byte followed by x and y, or zeros if OpenSSL
// cannot supply it.
P256Point pointOf(EVP_PKEY* key) {
  P256Point p{};
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size(), &len);
  return p;
}

// Gives a repeatable SHA-256 digest per number: digestOf(1) hashes the text "message 1".
std::array<std::uint8_t, 32> digestOf(int i) {
  std::array<std::uint8_t, 32> d{};
  const std::string text = "message " + std::to_string(i);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// A signature is low-s when normaliseLowS accepts it and finds nothing to change. With s = 1 the
// copy stays equal and the result is true; s = n - 1 is accepted too, but becomes 1, so the copy
// differs and the result is false.
bool isLowS(const P256Signature& sig) {
  P256Signature copy = sig;
  return normaliseLowS(copy) && copy == sig;
}

// What differs between the two providers: how to make one, and how another program would
// leave an exportable key under one of our names.
class Harness {
 public:
  virtual ~Harness() = default;
  // The default hook is declared here and not on the overrides, so it can be left out when calling
  // through a Harness but not through a derived type.
  virtual std::unique_ptr<KeyStorageProvider> make(SigningHook hook = {}) = 0;
  virtual bool hardware() const = 0;
  virtual void plantExportableSigningKey(const std::string& name) = 0;
  // The harness does not create this folder itself. Planting a key relies on SetUp having opened a
  // provider on it before.
  std::filesystem::path keyFolder() const { return m_dir.path() / "keys"; }

 protected:
  // As a base member it is built before the derived harness's members and destroyed after them, so
  // they may use its path in their initialisers.
  TempDir m_dir;
};

class TpmHarness final : public Harness {
 public:
  explicit TpmHarness(std::unique_ptr<Swtpm> tpm) : m_tpm(std::move(tpm)) {}
  // Every provider made here gets the same folder and the same TPM, which is how a reopened
  // provider finds the keys of the one before it.
  std::unique_ptr<KeyStorageProvider> make(SigningHook hook) override {
    return std::make_unique<TpmKeyStorageProvider>(
        TpmKeyStorageProvider::Config{keyFolder(), m_tpm->tcti(), std::move(hook)});
  }
  bool hardware() const override { return true; }
  const Swtpm& tpm() const { return *m_tpm; }

  // Made with ESYS directly, under the same storage key, but duplicable.
  void plantExportableSigningKey(const std::string& name) override {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ESYS_CONTEXT* esys = nullptr;
    ASSERT_EQ(Tss2_TctiLdr_Initialize(m_tpm->tcti().c_str(), &tcti), TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
    // A TPM derives a primary key from the hierarchy's seed and this template, so equal fields
    // give the same storage key each time. Changing one field gives a different parent, and the
    // planted blob would no longer load under the provider's.
    TPM2B_PUBLIC srk{};
    srk.publicArea.type = TPM2_ALG_ECC;
    srk.publicArea.nameAlg = TPM2_ALG_SHA256;
    srk.publicArea.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT |
                                      TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                      TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                      TPMA_OBJECT_NODA;
    srk.publicArea.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
    srk.publicArea.parameters.eccDetail.symmetric.keyBits.aes = 128;
    srk.publicArea.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
    srk.publicArea.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    srk.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    srk.publicArea.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    // These sizes are part of the template as well: 32-byte coordinates and empty ones derive
    // different keys.
    srk.publicArea.unique.ecc.x.size = 32;
    srk.publicArea.unique.ecc.y.size = 32;
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    ESYS_TR primary = ESYS_TR_NONE;
    ASSERT_EQ(Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                 ESYS_TR_NONE, &sensitive, &srk, &outside, &pcrs, &primary, nullptr,
                                 nullptr, nullptr, nullptr),
              TSS2_RC_SUCCESS);
    TPM2B_PUBLIC templ{};
    templ.publicArea.type = TPM2_ALG_ECC;
    templ.publicArea.nameAlg = TPM2_ALG_SHA256;
    // FIXEDTPM and FIXEDPARENT, both set on the storage key above, are left out here. That is what
    // makes the key duplicable, and so exportable; otherwise it is an ordinary ECDSA P-256 signing
    // key.
    templ.publicArea.objectAttributes =
        TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;
    templ.publicArea.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
    templ.publicArea.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
    templ.publicArea.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    templ.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    templ.publicArea.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    TPM2B_PRIVATE* priv = nullptr;
    TPM2B_PUBLIC* pub = nullptr;
    ASSERT_EQ(Esys_Create(esys, primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                          &templ, &outside, &pcrs, &priv, &pub, nullptr, nullptr, nullptr),
              TSS2_RC_SUCCESS);
    // The file is a four-byte mark, the marshalled public area, then the private one. The offset
    // starts at 4 past the mark and each marshal call moves it on, so in the end it is the total
    // length and the spare room can be cut off.
    std::vector<std::uint8_t> blob(4096);
    std::memcpy(blob.data(), "QKT1", 4);
    std::size_t offset = 4;
    ASSERT_EQ(Tss2_MU_TPM2B_PUBLIC_Marshal(pub, blob.data(), blob.size(), &offset),
              TSS2_RC_SUCCESS);
    ASSERT_EQ(Tss2_MU_TPM2B_PRIVATE_Marshal(priv, blob.data(), blob.size(), &offset),
              TSS2_RC_SUCCESS);
    blob.resize(offset);
    Esys_Free(priv);
    Esys_Free(pub);
    // The loaded primary takes up TPM memory until it is flushed, and flushing needs the live ESYS
    // context. That context in turn uses the TCTI, so the TCTI is finalised last.
    Esys_FlushContext(esys, primary);
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
    writePrivateFile(keyFolder() / name, blob);
  }

 private:
  std::unique_ptr<Swtpm> m_tpm;
};

class SoftwareHarness final : public Harness {
 public:
  // The protection key lies beside the key folder, not in it, and belongs to the harness.
  // Providers made one after another therefore share it and can unseal each other's files.
  SoftwareHarness() : m_protect(m_dir.path() / "user-protect.key") {}
  std::unique_ptr<KeyStorageProvider> make(SigningHook hook) override {
    return std::make_unique<SoftwareKeyStorageProvider>(
        SoftwareKeyStorageProvider::Config{keyFolder(), std::move(hook)}, m_protect);
  }
  bool hardware() const override { return false; }
  UserProtect& protect() { return m_protect; }

  // Sealed correctly, but flagged exportable in its header.
  void plantExportableSigningKey(const std::string& name) override {
    ossl::PKey key(EVP_EC_gen("P-256"));
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    // OpenSSL allocated d because it was null; taking ownership at once frees it on each early
    // return below.
    ossl::SecureBn owned(d);
    SecretBytes scalar(32);
    // Pads to the full 32 bytes. A scalar below 2^248 has a leading zero byte, which BN_bn2bin
    // would drop, leaving the buffer misaligned.
    BN_bn2binpad(d, scalar.data(), 32);
    SoftwareKeyFile file;
    file.role = KeyRole::signing;
    file.exportable = true;
    file.publicPoint = pointOf(key.get());
    // The associated data is built from the name and from the file as it stands here, so role,
    // exportable flag and public point must be set before this call and stay unchanged after it.
    auto sealed = m_protect.protect(scalar.span(), softwareKeyAssociatedData(name, file));
    ASSERT_TRUE(sealed.ok());
    file.sealedPrivate = std::move(sealed).value();
    writePrivateFile(keyFolder() / name, encodeSoftwareKeyFile(file));
  }

 private:
  UserProtect m_protect;
};

struct ProviderKind {
  const char* name;
  bool tpm;
  // Lets gtest print the provider's name in failure messages instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& out, const ProviderKind& k) {
    return out << k.name;
  }
};

class KeyStorageProviderTest : public ::testing::TestWithParam<ProviderKind> {
 protected:
  void SetUp() override {
    if (GetParam().tpm) {
      std::unique_ptr<Swtpm> tpm = Swtpm::start();
      // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
      // harness.
      ASSERT_NE(tpm, nullptr) << "swtpm did not start";
      m_harness = std::make_unique<TpmHarness>(std::move(tpm));
    } else {
      m_harness = std::make_unique<SoftwareHarness>();
    }
    m_provider = openProvider();
  }

  // Expects the open to succeed but returns the provider either way, since ASSERT cannot be used
  // in a function with a result. A test that wants open to fail calls make and open itself.
  std::unique_ptr<KeyStorageProvider> openProvider(SigningHook hook = {}) {
    std::unique_ptr<KeyStorageProvider> p = m_harness->make(std::move(hook));
    Status<KeyStoreError> opened = p->open();
    EXPECT_TRUE(opened.ok());
    return p;
  }

  // Drops the provider and opens a new one on the same keys, as a restart of the program does.
  void restart() {
    // Assigning directly would open the new provider while the old one was still alive. Tests
    // likewise reset the key objects they hold before calling this.
    m_provider.reset();
    m_provider = openProvider();
  }

  // A failed read is recorded and gives a zero-filled point, so the caller can go on comparing.
  P256Point keyPoint(PersistedKey& key) {
    auto point = key.publicPoint();
    EXPECT_TRUE(point.ok());
    return point.ok() ? *point : P256Point{};
  }

  // Declared before the provider so that it is destroyed after it: the provider closes while its
  // TPM, protection key and folder still exist.
  std::unique_ptr<Harness> m_harness;
  std::unique_ptr<KeyStorageProvider> m_provider;
};

TEST_P(KeyStorageProviderTest, ReportsHardwareOnlyForTheTpm) {
  const ProviderProperties props = m_provider->properties();
  EXPECT_EQ(props.hardware, m_harness->hardware());
  EXPECT_EQ(props.tpmVersion, m_harness->hardware() ? 2u : 0u);
  // A TPM counts in any case, software keys only where softwareKeysAllowed() says so; the test
  // therefore holds under either setting.
  EXPECT_EQ(countsAsPlatformProvider(props), m_harness->hardware() || softwareKeysAllowed());
}

struct RoleCase {
  KeyRole role;
  KeyAlgorithm algorithm;
  bool signs;
  bool agrees;
};

TEST_P(KeyStorageProviderTest, NewKeysShowTheirRolePropertiesAgainAfterARestart) {
  const RoleCase cases[] = {
      {KeyRole::signing, KeyAlgorithm::ecdsaP256, true, false},
      {KeyRole::agreement, KeyAlgorithm::ecdhP256, false, true},
  };
  for (const RoleCase& c : cases) {
    // Each role has its own name, as the first round's key is still in the store when the second
    // creates one.
    const std::string& name = c.role == KeyRole::signing ? kKeyA : kKeyB;
    auto created = m_provider->createKey(name, c.role);
    ASSERT_TRUE(created.ok());
    const P256Point point = keyPoint(**created);
    // Releases the key object inside the result before restart() drops the provider it came from.
    // The key file stays.
    created->reset();
    restart();
    auto reopened = m_provider->openKey(name);
    ASSERT_TRUE(reopened.ok());
    const KeyProperties props = (*reopened)->properties();
    EXPECT_EQ(props.algorithm, c.algorithm);
    EXPECT_EQ(props.lengthBits, 256u);
    EXPECT_EQ(props.allowsSigning, c.signs);
    EXPECT_EQ(props.allowsAgreement, c.agrees);
    EXPECT_FALSE(props.exportable);
    EXPECT_EQ(keyPoint(**reopened), point) << "a restart must reopen the same key";
  }
}

TEST_P(KeyStorageProviderTest, KeyFilesAreUserOnly) {
  ASSERT_TRUE(m_provider->createKey(kKeyA, KeyRole::signing).ok());
  // lstat examines the entry itself, so a symbolic link would show its own mode and not that of
  // its target.
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::lstat(m_harness->keyFolder().c_str(), &folder), 0);
  ASSERT_EQ(::lstat((m_harness->keyFolder() / kKeyA).c_str(), &file), 0);
  // The mask 07777 drops the file type but keeps the set-id and sticky bits, so those have to be
  // clear as well.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
}

TEST_P(KeyStorageProviderTest, CreateNeverReplacesAnExistingKey) {
  auto first = m_provider->createKey(kKeyA, KeyRole::signing);
  ASSERT_TRUE(first.ok());
  const P256Point point = keyPoint(**first);
  // Asks for the other role, so a replaced key would show in the algorithm as well as in the
  // point.
  auto second = m_provider->createKey(kKeyA, KeyRole::agreement);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), KeyStoreError::exists);
  auto reopened = m_provider->openKey(kKeyA);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(keyPoint(**reopened), point);
  EXPECT_EQ((*reopened)->properties().algorithm, KeyAlgorithm::ecdsaP256);
}

TEST_P(KeyStorageProviderTest, DeletedKeyIsGoneAndANewOneDiffers) {
  auto created = m_provider->createKey(kKeyA, KeyRole::signing);
  ASSERT_TRUE(created.ok());
  const P256Point old = keyPoint(**created);
  created->reset();
  ASSERT_TRUE(m_provider->deleteKey(kKeyA).ok());
  // Starting afresh shows that the key is gone from storage and not just from the provider's
  // memory.
  restart();
  auto missing = m_provider->openKey(kKeyA);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), KeyStoreError::notFound);
  Status<KeyStoreError> again = m_provider->deleteKey(kKeyA);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), KeyStoreError::notFound);
  auto recreated = m_provider->createKey(kKeyA, KeyRole::signing);
  ASSERT_TRUE(recreated.ok());
  EXPECT_NE(keyPoint(**recreated), old);
}

TEST_P(KeyStorageProviderTest, AnotherAccountsKeyIsNeverUsed) {
  auto mine = m_provider->createKey(kKeyA, KeyRole::signing);
  auto theirs = m_provider->createKey(kOtherAccountKey, KeyRole::signing);
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(theirs.ok());
  const P256Point myPoint = keyPoint(**mine);
  const P256Point theirPoint = keyPoint(**theirs);
  EXPECT_NE(myPoint, theirPoint);
  mine->reset();
  theirs->reset();
  restart();
  auto reopened = m_provider->openKey(kKeyA);
  ASSERT_TRUE(reopened.ok());
  // Comparing points shows which public key was reopened; signing shows that the private half
  // belongs to it and not to the other account.
  const auto digest = digestOf(1);
  auto sig = (*reopened)->signDigest(digest);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(opensslVerifies(myPoint, digest, *sig));
  EXPECT_FALSE(opensslVerifies(theirPoint, digest, *sig));
  // Deleting one account's key leaves the other's alone.
  ASSERT_TRUE(m_provider->deleteKey(kOtherAccountKey).ok());
  auto still = m_provider->openKey(kKeyA);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(keyPoint(**still), myPoint);
}

TEST_P(KeyStorageProviderTest, MissingKeyIsNotFoundAndNothingIsCreated) {
  auto missing = m_provider->openKey(kKeyA);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), KeyStoreError::notFound);
  EXPECT_FALSE(std::filesystem::exists(m_harness->keyFolder() / kKeyA));
}

TEST_P(KeyStorageProviderTest, RefusesNamesThatCouldLeaveTheFolder) {
  // The length 3 is needed for the last name: without it the string would end at the NUL and
  // become "a", which has no forbidden character.
  const std::string names[] = {
      "", "..", "a/b", "../x", "a.b", std::string(129, 'a'), std::string("a\0b", 3)};
  // Create, open and delete each take a name from the caller, so each has to refuse it.
  for (const std::string& name : names) {
    auto created = m_provider->createKey(name, KeyRole::signing);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), KeyStoreError::invalidName);
    auto opened = m_provider->openKey(name);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), KeyStoreError::invalidName);
    Status<KeyStoreError> deleted = m_provider->deleteKey(name);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), KeyStoreError::invalidName);
  }
  // 128 characters is the longest accepted length; 129 was refused above.
  EXPECT_TRUE(m_provider->createKey(std::string(128, 'a'), KeyRole::signing).ok());
}

TEST_P(KeyStorageProviderTest, SignaturesVerifyWithOpenSslAndAreLowS) {
  auto key = m_provider->createKey(kKeyA, KeyRole::signing);
  ASSERT_TRUE(key.ok());
  const P256Point point = keyPoint(**key);
  // Enough signatures that about half of them came out of the device with a high s.
  for (int i = 0; i < 24; ++i) {
    const auto digest = digestOf(i);
    auto sig = (*key)->signDigest(digest);
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(isLowS(*sig)) << i;
    EXPECT_TRUE(opensslVerifies(point, digest, *sig)) << i;
    // The index 1000 + i is outside the loop's range, so this digest was not signed here: for i =
    // 0 it hashes "message 1000".
    auto other = digestOf(i + 1000);
    EXPECT_FALSE(opensslVerifies(point, other, *sig)) << i;
  }
}

TEST_P(KeyStorageProviderTest, AgreementMatchesOpenSsl) {
  auto key = m_provider->createKey(kKeyB, KeyRole::agreement);
  ASSERT_TRUE(key.ok());
  const P256Point ours = keyPoint(**key);
  ossl::PKey peer(EVP_EC_gen("P-256"));
  ASSERT_TRUE(peer);
  const P256Point peerPoint = pointOf(peer.get());
  auto shared = (*key)->agree(peerPoint);
  ASSERT_TRUE(shared.ok());

  ossl::PKey oursForOpenSsl = publicKeyOf(ours);
  // The same secret is computed from the other side, with the peer's private key and our public
  // point. Both ways give the x coordinate of the same shared point, 32 bytes for P-256.
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  std::array<std::uint8_t, 32> expected{};
  std::size_t len = expected.size();
  ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), oursForOpenSsl.get()), 1);
  ASSERT_EQ(EVP_PKEY_derive(ctx.get(), expected.data(), &len), 1);
  // Must be fatal, because std::equal takes its length from expected and would read past a shorter
  // secret.
  ASSERT_EQ(shared->size(), 32u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), shared->data()));
}

TEST_P(KeyStorageProviderTest, AgreementRefusesPointsOffTheCurve) {
  auto key = m_provider->createKey(kKeyB, KeyRole::agreement);
  ASSERT_TRUE(key.ok());
  P256Point bad = keyPoint(**key);
  // Byte 64 is the last byte of y. For a given x the curve has just y and p - y, so a y changed in
  // its lowest bit misses it in practice.
  bad[64] ^= 1;
  // Holds the first 64 of 65 bytes, to show that a wrong length gives the same badInput as a wrong
  // point.
  const std::vector<std::uint8_t> shortPoint(bad.begin(), bad.begin() + 64);
  for (std::span<const std::uint8_t> peer :
       {std::span<const std::uint8_t>(bad), std::span<const std::uint8_t>(shortPoint)}) {
    auto shared = (*key)->agree(peer);
    ASSERT_FALSE(shared.ok());
    EXPECT_EQ(shared.error(), KeyStoreError::badInput);
  }
}

TEST_P(KeyStorageProviderTest, EachKeyRefusesTheOtherRolesOperation) {
  auto signer = m_provider->createKey(kKeyA, KeyRole::signing);
  auto agreer = m_provider->createKey(kKeyB, KeyRole::agreement);
  ASSERT_TRUE(signer.ok());
  ASSERT_TRUE(agreer.ok());
  // The digest here and the point below are valid input, so wrongUse can come only from the key's
  // role.
  auto sig = (*agreer)->signDigest(digestOf(0));
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error(), KeyStoreError::wrongUse);
  auto shared = (*signer)->agree(keyPoint(**agreer));
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error(), KeyStoreError::wrongUse);
}

TEST_P(KeyStorageProviderTest, SigningHookRunsInsideTheSignatureAndCanDecline) {
  int calls = 0;
  bool accept = true;
  m_provider.reset();
  // The hook is fixed when a provider is made, so the one from SetUp is replaced. The lambda
  // captures by reference, so changing accept later affects the next signature.
  m_provider = openProvider([&] {
    ++calls;
    return accept;
  });
  auto key = m_provider->createKey(kKeyA, KeyRole::signing);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(calls, 0) << "creating a key is no signature";
  ASSERT_TRUE((*key)->signDigest(digestOf(0)).ok());
  EXPECT_EQ(calls, 1);
  accept = false;
  auto declined = (*key)->signDigest(digestOf(0));
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error(), KeyStoreError::declined);
  // The refused attempt ran the hook too; declining is the hook's answer, not a way round it.
  EXPECT_EQ(calls, 2);
}

TEST_P(KeyStorageProviderTest, AKeyLeftExportableByAnotherProgramShowsAsExportable) {
  m_harness->plantExportableSigningKey(kKeyA);
  auto key = m_provider->openKey(kKeyA);
  ASSERT_TRUE(key.ok());
  // Opening such a key succeeds. The store reports the exportable flag and leaves it to the caller
  // to turn the key down.
  EXPECT_TRUE((*key)->properties().exportable);
}

TEST_P(KeyStorageProviderTest, DamagedKeyFileIsCorrupt) {
  ASSERT_TRUE(m_provider->createKey(kKeyA, KeyRole::signing).ok());
  const auto path = m_harness->keyFolder() / kKeyA;
  std::vector<std::uint8_t> bytes = readFile(path);
  // Makes sure the file is long enough for the edits below, which index the first byte and the
  // third from the end.
  ASSERT_GT(bytes.size(), 40u);
  struct Damage {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> flipped = bytes;
  // In the TPM file this byte lies inside the private area, which comes last. The lengths still
  // parse, so the damage has to be caught by the integrity check when the key is loaded.
  flipped[flipped.size() - 3] ^= 0x40;
  std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 1);
  std::vector<std::uint8_t> magic = bytes;
  magic[0] = 'X';
  const Damage damages[] = {
      {"flipped bit", flipped}, {"truncated", truncated}, {"bad magic", magic}};
  for (const Damage& d : damages) {
    std::filesystem::remove(path);
    // The rewritten file has mode 0600 again, so the refusal comes from its content and not from
    // its permissions.
    writePrivateFile(path, d.bytes);
    auto key = m_provider->openKey(kKeyA);
    ASSERT_FALSE(key.ok()) << d.what;
    EXPECT_EQ(key.error(), KeyStoreError::corrupt) << d.what;
  }
}

TEST_P(KeyStorageProviderTest, KeyFileOthersCouldChangeIsRefused) {
  ASSERT_TRUE(m_provider->createKey(kKeyA, KeyRole::signing).ok());
  const auto path = m_harness->keyFolder() / kKeyA;
  // Others gain only read access here, and that alone is enough for a refusal.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto readable = m_provider->openKey(kKeyA);
  ASSERT_FALSE(readable.ok());
  EXPECT_EQ(readable.error(), KeyStoreError::permission);
  // Puts the mode right again, so that the next refusal is due to the owner alone.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Only root can hand a file to another owner; CI runs as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto foreign = m_provider->openKey(kKeyA);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), KeyStoreError::permission);
  }
  // A link planted in place of a key is never followed.
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/etc/hostname", path);
  auto link = m_provider->openKey(kKeyA);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), KeyStoreError::permission);
  // Nor does a pipe in its place make the reader wait for a writer.
  std::filesystem::remove(path);
  // Opening a pipe for reading normally blocks until a writer appears, so a reader that lost this
  // protection would hang the test instead of failing a check. With mode 0600 and our own owner,
  // just the file type is wrong.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto pipe = m_provider->openKey(kKeyA);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error(), KeyStoreError::permission);
}

// Root reads and writes past every mode; an ordinary user meets EACCES, which must refuse the
// key rather than read as a missing one or as a key made.
TEST_P(KeyStorageProviderTest, KeyFileOrFolderTheUserCannotUseIsRefused) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root passes every access check; the unprivileged rerun runs it";
  ASSERT_TRUE(m_provider->createKey(kKeyA, KeyRole::signing).ok());
  const auto path = m_harness->keyFolder() / kKeyA;
  // Takes read access from the owner and gives others nothing, so it is the failed open that
  // counts here and not a mode that is too wide.
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  auto unreadable = m_provider->openKey(kKeyA);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), KeyStoreError::permission);

  // The folder can still be listed and entered, but no new entry can be made in it.
  ASSERT_EQ(::chmod(m_harness->keyFolder().c_str(), 0500), 0);
  auto created = m_provider->createKey(kKeyB, KeyRole::agreement);
  // Restored before the result is checked: a failing ASSERT would return at once and leave a
  // folder whose files cannot be removed.
  ASSERT_EQ(::chmod(m_harness->keyFolder().c_str(), 0700), 0);
  ASSERT_FALSE(created.ok());
  // The failed creation must leave nothing behind, neither a partial file, which would not read as
  // notFound, nor harm to the key made earlier.
  auto absent = m_provider->openKey(kKeyB);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), KeyStoreError::notFound);
  EXPECT_TRUE(m_provider->openKey(kKeyA).ok());
}

TEST_P(KeyStorageProviderTest, KeyFolderOpenToOthersIsRefused) {
  // SetUp's provider has already opened the folder, so it is dropped and the check is made on a
  // fresh open of the widened folder.
  m_provider.reset();
  ASSERT_EQ(::chmod(m_harness->keyFolder().c_str(), 0755), 0);
  std::unique_ptr<KeyStorageProvider> p = m_harness->make();
  Status<KeyStoreError> opened = p->open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), KeyStoreError::permission);
  EXPECT_FALSE(p->isOpen());
  // A provider that failed to open must refuse work as unavailable, even for a valid name and
  // role, and not go on using the folder.
  auto key = p->createKey(kKeyA, KeyRole::signing);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), KeyStoreError::unavailable);
}

INSTANTIATE_TEST_SUITE_P(Providers, KeyStorageProviderTest,
                         ::testing::Values(ProviderKind{"Tpm", true},
                                           ProviderKind{"Software", false}),
                         [](const ::testing::TestParamInfo<ProviderKind>& p) {
                           // The returned text ends the test name, as in
                           // Providers/KeyStorageProviderTest.DamagedKeyFileIsCorrupt/Tpm. gtest
                           // requires it to be unique and made of letters, digits or underscores.
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace qela::platform
