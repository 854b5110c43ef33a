// What only the TPM provider does: reach a TPM or report none, bind keys to one TPM, and read
// the endorsement key.

#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <filesystem>
#include <string>

#include "qela/keystore/platform_provider.h"
#include "qela/keystore/software_key_storage_provider.h"
#include "qela/keystore/tpm_key_storage_provider.h"
#include "qela/userprotect/user_protect.h"
#include "swtpm_fixture.h"

namespace qela::platform {
namespace {

using testing::Swtpm;
using testing::TempDir;

// The provider stores a key in a file of this name inside its folder, which the blob copying test
// relies on.
const std::string kKey = "qela_scr_a_v1_" + std::string(64, 'c');

// Gives each test its own TPM and an empty folder. Providers opened in a test body are locals, so
// they are destroyed before the TPM they talk to.
class TpmProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tpm = Swtpm::start();
    ASSERT_NE(m_tpm, nullptr) << "swtpm did not start";
  }

  std::unique_ptr<TpmKeyStorageProvider> open(const Swtpm& tpm, const std::filesystem::path& dir) {
    auto p =
        std::make_unique<TpmKeyStorageProvider>(TpmKeyStorageProvider::Config{dir, tpm.tcti(), {}});
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that
    // return void.
    EXPECT_TRUE(p->open().ok());
    return p;
  }

  // Writes an EK certificate where provisioning software puts it, with platform authority.
  void provisionEkCertificate(std::span<const std::uint8_t> cert) {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ESYS_CONTEXT* esys = nullptr;
    ASSERT_EQ(Tss2_TctiLdr_Initialize(m_tpm->tcti().c_str(), &tcti), TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
    TPM2B_AUTH auth{};
    TPM2B_NV_PUBLIC info{};
    // This has to be an index that endorsementKey() reads, since the certificate test expects the
    // same bytes back from there.
    info.nvPublic.nvIndex = 0x01C00002;
    info.nvPublic.nameAlg = TPM2_ALG_SHA256;
    // Writing needs platform authority, while the owner or the index's own empty password is
    // enough to read. NO_DA keeps failed authorisations from counting towards the TPM's lockout,
    // and PLATFORMCREATE must be set when the platform defines the index.
    info.nvPublic.attributes = TPMA_NV_PPWRITE | TPMA_NV_PPREAD | TPMA_NV_OWNERREAD |
                               TPMA_NV_AUTHREAD | TPMA_NV_NO_DA | TPMA_NV_PLATFORMCREATE;
    info.nvPublic.dataSize = static_cast<UINT16>(cert.size());
    ESYS_TR index = ESYS_TR_NONE;
    ASSERT_EQ(Esys_NV_DefineSpace(esys, ESYS_TR_RH_PLATFORM, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                  ESYS_TR_NONE, &auth, &info, &index),
              TSS2_RC_SUCCESS);
    // One command carries only a limited buffer, so the data goes in pieces. For 1200 bytes these
    // are 512 at offset 0, 512 at 512 and 176 at 1024.
    for (std::size_t off = 0; off < cert.size(); off += 512) {
      TPM2B_MAX_NV_BUFFER data{};
      data.size = static_cast<UINT16>(std::min<std::size_t>(512, cert.size() - off));
      std::memcpy(data.buffer, cert.data() + off, data.size);
      ASSERT_EQ(Esys_NV_Write(esys, ESYS_TR_RH_PLATFORM, index, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                              ESYS_TR_NONE, &data, static_cast<UINT16>(off)),
                TSS2_RC_SUCCESS);
    }
    // This drops only the ESYS handle; the index and its data stay in the TPM. The ESYS context
    // goes before the TCTI because it talks through it and does not free one that was passed in.
    Esys_TR_Close(esys, &index);
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
  }

  std::unique_ptr<Swtpm> m_tpm;
  TempDir m_dir;
};

TEST_F(TpmProviderTest, NoTpmBehindTheTctiMeansUnavailable) {
  // Taken before the reset, because the port is known only to the Swtpm object.
  const std::string tcti = m_tpm->tcti();
  m_tpm.reset();  // nothing listens on that port any more
  TpmKeyStorageProvider p({m_dir.path() / "keys", tcti, {}});
  Status<KeyStoreError> opened = p.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), KeyStoreError::unavailable);
  EXPECT_FALSE(p.isOpen());
  EXPECT_FALSE(p.properties().hardware);
  // A provider whose open() failed must go on answering with the same error, not create a key some
  // other way.
  auto key = p.createKey(kKey, KeyRole::signing);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), KeyStoreError::unavailable);
}

TEST_F(TpmProviderTest, KeyBlobCopiedToAnotherTpmDoesNotLoad) {
  // A second swtpm with fresh state has seeds of its own, so it stands for a different machine.
  auto other = Swtpm::start();
  ASSERT_NE(other, nullptr);
  auto here = open(*m_tpm, m_dir.path() / "here");
  ASSERT_TRUE(here->createKey(kKey, KeyRole::signing).ok());
  auto there = open(*other, m_dir.path() / "there");
  // Both providers are open by now: the first has written the blob, and the copy needs the second
  // one's folder to exist.
  std::filesystem::copy_file(m_dir.path() / "here" / kKey, m_dir.path() / "there" / kKey);
  auto key = there->openKey(kKey);
  ASSERT_FALSE(key.ok());
  // The file is found but this TPM cannot load it, hence corrupt and not notFound.
  EXPECT_EQ(key.error(), KeyStoreError::corrupt);
}

TEST_F(TpmProviderTest, TpmWithoutEndorsementCertificateGivesNone) {
  auto p = open(*m_tpm, m_dir.path() / "keys");
  auto ek = p->endorsementKey();
  ASSERT_FALSE(ek.ok());
  // A new swtpm state holds no certificate, and that must be told apart from a TPM that cannot be
  // reached.
  EXPECT_EQ(ek.error(), KeyStoreError::notFound);
}

TEST_F(TpmProviderTest, EndorsementCertificateAndPublicKeyComeFromTheTpm) {
  std::vector<std::uint8_t> cert(1200);
  // The values wrap at 256, so byte 37 is 259 - 256 = 3. At 1200 bytes the certificate needs more
  // than one NV write.
  for (std::size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<std::uint8_t>(i * 7);
  provisionEkCertificate(cert);
  auto p = open(*m_tpm, m_dir.path() / "keys");
  auto ek = p->endorsementKey();
  ASSERT_TRUE(ek.ok());
  EXPECT_EQ(ek->certificate, cert);
  TPMT_PUBLIC pub{};
  std::size_t offset = 0;
  ASSERT_EQ(
      Tss2_MU_TPMT_PUBLIC_Unmarshal(ek->publicKey.data(), ek->publicKey.size(), &offset, &pub),
      TSS2_RC_SUCCESS);
  // The unmarshalled structure must use up the whole buffer, so trailing bytes fail the test.
  EXPECT_EQ(offset, ek->publicKey.size());
  EXPECT_EQ(pub.type, TPM2_ALG_RSA);
  EXPECT_EQ(pub.parameters.rsaDetail.keyBits, 2048);
  // The modulus size is in bytes: 2048 / 8 = 256.
  EXPECT_EQ(pub.unique.rsa.size, 256);
  // The same seed gives the same key on every read.
  auto again = p->endorsementKey();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->publicKey, ek->publicKey);
}

TEST(PlatformKeyStorage, NoKeyIsMadeOutsideATpmUnlessTheBuildAllowsIt) {
  TempDir home;
  XdgEnvironment env;
  // Only the home folder is set, so the data path falls back to .local/share below it and the test
  // stays inside its temporary folder.
  env.home = home.path().string();
  auto paths = XdgPaths::resolve(env);
  ASSERT_TRUE(paths.ok());
  UserProtect protect(home.path() / "user-protect.key");
  auto storage = makePlatformKeyStorage(*paths, protect);
  ASSERT_NE(storage, nullptr);
  const bool tpmPresent = std::filesystem::exists("/dev/tpmrm0");
  const bool software = dynamic_cast<SoftwareKeyStorageProvider*>(storage.get()) != nullptr;
  // With a TPM device present the result must never be the software provider. Without one it
  // depends on softwareKeysAllowed() alone.
  EXPECT_EQ(software, !tpmPresent && softwareKeysAllowed());
  // Storage is opened only in the software case, so a real TPM in the test machine is not touched.
  if (software) {
    ASSERT_TRUE(storage->open().ok());
    EXPECT_FALSE(storage->properties().hardware);
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".local/share/QELA/SCR/software-keys"));
  }
}

}  // namespace
}  // namespace qela::platform
