// The hybrid suite against the published MLKEM768-P256 HPKE vectors, proved in layers (keys, KEM,
// deterministic encapsulation, key schedule), then sealing and opening through a caller's ECDH
// callback and the error class of every refusal.

#include "hybrid.h"

#include <gtest/gtest.h>
#include <qela/pq/sha3.h>

#include <string>

#include "hybrid_kem.h"
#include "test_util.h"

namespace qela::scr {
namespace {

using test::Bytes;
using test::hexOf;
using test::TestSigner;
using test::unhex;

// Drops the value and keeps only the success or the error, so that calls with different result
// types fit the one function type of the refusal table.
template <typename T>
ScrStatus toStatus(const ScrResult<T>& r) {
  if (r.ok()) return {};
  return Err{r.error()};
}

// The first 32-byte window of `bytes` that is a valid scalar, as the vectors' key expansion
// takes it.
Bytes firstScalarWindow(std::span<const std::uint8_t> bytes) {
  // Only whole windows count, so 128 bytes offer four tries and 96 bytes three. A window fails
  // when it is zero or not below the curve order, which for P-256 is so rare that the first one is
  // nearly always taken.
  for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
    const auto window = bytes.subspan(at, 32);
    if (validScalar(window)) return Bytes(window.begin(), window.end());
  }
  // A function that returns a value cannot use ASSERT, so the failure is recorded and a zero
  // scalar, which is not valid, is returned.
  ADD_FAILURE() << "no scalar window";
  return Bytes(32, 0);
}

// A P-256 half held by the test, reached only through the exchange function.
OpaqueKey opaqueOf(const Bytes& scalar) {
  const auto point = pointOfScalar(scalar);
  EXPECT_TRUE(point.ok());
  // The scalar is captured by value, so the key stays usable after the argument is gone. Returning
  // false tells the key that the exchange failed.
  return OpaqueKey(*point, [scalar](const Point& peer, std::span<std::uint8_t> out) {
    auto s = ecdh(scalar, peer);
    if (!s) return false;
    std::copy(s->span().begin(), s->span().end(), out.begin());
    return true;
  });
}

// Used for the seal made by the test itself; the encryptions in the vectors bring their own
// associated data.
const Bytes kVectorAad = {'a', 'a', 'd'};

// Each layer starts from values the vectors publish or the layer before has proved, so the first
// failing step shows where the fault lies. Nothing random is used: both the key pair and the
// encapsulation are rebuilt from the entry's own input.
TEST(HybridVectors, KeysKemEncapsulationAndKeyScheduleMatch) {
  const auto doc = test::loadVectors("hpke-mlkem768-p256/vectors.json");
  std::size_t kemEntries = 0;
  std::size_t scheduleEntries = 0;
  for (const auto& v : doc) {
    // The file also holds other KEMs, which are passed over; the counts after the loop make sure
    // that this does not pass over everything.
    if (v.at("kem_id") != kHybridKemID) continue;
    ASSERT_EQ(v.at("mode"), 0);
    ++kemEntries;
    // 1. Keys: SHAKE256(skRm) to 192 bytes; d ‖ z, then the first valid scalar window.
    const Bytes skRm = unhex(v.at("skRm").get<std::string>());
    // The 192 bytes split into the 64-byte ML-KEM seed and 128 bytes that hold up to four
    // candidate scalars.
    const Bytes expanded = pq::shake256(skRm, 192);
    const Bytes seed(expanded.begin(), expanded.begin() + 64);
    const Bytes scalar = firstScalarWindow(std::span(expanded).subspan(64));
    OpaqueKey exchange = opaqueOf(scalar);
    // A public key blob is the two-byte identifier 0x0050, the ML-KEM key and then the P-256
    // point. The vectors give only the last two parts, so the identifier is put in front.
    Bytes blob = {0x00, 0x50};
    const Bytes pkRm = unhex(v.at("pkRm").get<std::string>());
    blob.insert(blob.end(), pkRm.begin(), pkRm.end());
    // Passing the expected blob makes the call itself compare it with the public half it derives,
    // and fail if they differ.
    const auto priv = newKEMPrivate(seed, exchange, std::span<const std::uint8_t>(blob));
    ASSERT_TRUE(priv.ok()) << "our blob differs from 00 50 ‖ pkRm";
    EXPECT_EQ(hexOf(priv->pub.raw()), hexOf(blob));

    // 2. KEM: decapsulation of enc gives shared_secret.
    const Bytes enc = unhex(v.at("enc").get<std::string>());
    ASSERT_EQ(enc.size(), kEncapsulationLen);
    const auto shared = hpke::decapsulate(*priv, enc);
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(hexOf(shared->span()), v.at("shared_secret").get<std::string>());

    // 3. Encapsulation: m = ikmE[0:32], ephemeral scalar from ikmE[32:128].
    const Bytes ikmE = unhex(v.at("ikmE").get<std::string>());
    // 128 bytes are 32 for the ML-KEM message and 96 for three candidate ephemeral scalars.
    ASSERT_EQ(ikmE.size(), 128U);
    const Bytes m(ikmE.begin(), ikmE.begin() + 32);
    const Bytes ephemeral = firstScalarWindow(std::span(ikmE).subspan(32));
    const auto encapsulated = hpke::encapsulate(priv->pub, m, ephemeral);
    ASSERT_TRUE(encapsulated.ok());
    EXPECT_EQ(hexOf(encapsulated->enc), hexOf(enc));
    EXPECT_EQ(hexOf(encapsulated->sharedSecret.span()), v.at("shared_secret").get<std::string>());
    // The whole seal of our suite with the same randomness: the same enc, and it opens.
    const Bytes info = unhex(v.at("info").get<std::string>());
    const Bytes sealedKey(32, 0x77);
    // With m and the ephemeral scalar fixed, the seal has no randomness left, so its enc has to
    // equal the published one byte for byte.
    const auto sealed = hpke::sealWith(priv->pub, info, kVectorAad, sealedKey, m, ephemeral);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(hexOf(sealed->enc), hexOf(enc));
    const auto reopened = open(*priv, *sealed, info, kVectorAad);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(hexOf(reopened->span()), hexOf(sealedKey));

    // 4. Key schedule of the HKDF-SHA256 entry, and its first encryption.
    if (v.at("kdf_id") != hpke::kKdfHkdfSha256 || v.at("aead_id") != hpke::kAeadAes128Gcm) continue;
    ++scheduleEntries;
    const auto ctx = hpke::keySchedule(hpke::kAeadAes128Gcm, shared->span(), info);
    ASSERT_TRUE(ctx.ok());
    EXPECT_EQ(hexOf(ctx->key.span()), v.at("key").get<std::string>());
    EXPECT_EQ(hexOf(ctx->baseNonce), v.at("base_nonce").get<std::string>());
    const auto& first = v.at("encryptions").at(0);
    // HPKE combines the base nonce with the sequence number by XOR. The first message has number
    // 0, so its nonce is the base nonce unchanged, and the context can be used as it stands.
    ASSERT_EQ(first.at("nonce").get<std::string>(), v.at("base_nonce").get<std::string>());
    const auto pt = hpke::aeadOpen(*ctx, unhex(first.at("aad").get<std::string>()),
                                   unhex(first.at("ct").get<std::string>()));
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(hexOf(pt->span()), first.at("pt").get<std::string>());
    // AES-GCM gives the same output for the same key, nonce, associated data and plaintext, so
    // sealing the opened text again has to reproduce the published ciphertext.
    const auto ct = hpke::aeadSeal(*ctx, unhex(first.at("aad").get<std::string>()), pt->span());
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(hexOf(*ct), first.at("ct").get<std::string>());
  }
  // Guards against a test that passes because its filters matched nothing: two entries must reach
  // the KEM steps and one of them the key schedule.
  EXPECT_EQ(kemEntries, 2U);
  EXPECT_EQ(scheduleEntries, 1U);
}

// The caller's side of the C callback: a scalar, and what the library handed it.
struct Native {
  Bytes scalar;
  // Where the last call was told to write. The tests compare it with the key's own buffer, to know
  // that the bytes they find wiped are the ones the callback wrote.
  unsigned char* lastBuffer = nullptr;
  // Chooses the next answer: a true shared secret, zeros reported as success, or filler bytes
  // reported as failure.
  enum class Mode { exchange, zeros, fail } mode = Mode::exchange;
};

// The context is an integer that carries the address of a Native, so that object has to outlive
// every key that uses the callback. Returns 0 for success and 1 for failure.
int nativeExchange(unsigned long long context, const unsigned char* peer, unsigned char* out) {
  auto* n = reinterpret_cast<Native*>(static_cast<std::uintptr_t>(context));
  n->lastBuffer = out;
  switch (n->mode) {
    case Native::Mode::exchange: {
      const auto s = ecdh(n->scalar, std::span<const std::uint8_t>(peer, kPointLen));
      if (!s) return 1;
      std::copy(s->span().begin(), s->span().end(), out);
      return 0;
    }
    case Native::Mode::zeros:
      std::fill(out, out + 32, 0);
      return 0;
    case Native::Mode::fail:
      // Writes something other than zeros before failing, so a buffer that reads as zeros
      // afterwards must have been wiped.
      std::fill(out, out + 32, 0xAB);
      return 1;
  }
  return 1;
}

// A recipient whose P-256 half is the caller's, with its seed from kemKeygen.
struct CallbackRecipient {
  Native native;
  KemKeyPair pair;
  std::unique_ptr<OpaqueKey> exchange;
  KemPrivate priv;

  CallbackRecipient() {
    native.scalar = Bytes(32, 0);
    const auto scalar = randomScalar();
    std::copy(scalar->span().begin(), scalar->span().end(), native.scalar.begin());
    const auto point = pointOfScalar(native.scalar);
    // Key generation needs only the public point; the scalar stays with the caller and is reached
    // through the callback alone.
    auto kp = kemKeygen(*point);
    EXPECT_TRUE(kp.ok());
    pair = std::move(kp).value();
    exchange = std::make_unique<OpaqueKey>(
        *point, exchangeOf(nativeExchange, reinterpret_cast<std::uintptr_t>(&native)));
    auto k = newKEMPrivate(pair.seed.span(), *exchange, std::span<const std::uint8_t>(pair.blob));
    EXPECT_TRUE(k.ok());
    priv = std::move(k).value();
  }
};

const Bytes kInfo = {'i', 'n', 'f', 'o'};
const Bytes kAad = {'a', 'a', 'd'};

TEST(HybridCallback, SealsAndOpensThroughTheCallersExchange) {
  CallbackRecipient r;
  const Bytes key(32, 0x5A);
  const auto box = seal(r.pair.blob, kInfo, kAad, key);
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(box->enc.size(), kEncapsulationLen);
  EXPECT_EQ(box->ct.size(), kSealedKeyLen);
  const auto opened = open(r.priv, *box, kInfo, kAad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(hexOf(opened->span()), hexOf(key));
  // The secret the callback wrote is not kept once open returns.
  EXPECT_EQ(r.native.lastBuffer, r.exchange->lastSecret().data());
  EXPECT_EQ(hexOf(r.exchange->lastSecret()), std::string(64, '0'));

  // Info and associated data are each replaced in turn by the other's value, so both are shown to
  // be bound to the box.
  const auto wrongInfo = open(r.priv, *box, kAad, kAad);
  ASSERT_FALSE(wrongInfo.ok());
  EXPECT_EQ(code(wrongInfo.error()), SCR_ERR_CRYPTO);
  const auto wrongAad = open(r.priv, *box, kInfo, kInfo);
  ASSERT_FALSE(wrongAad.ok());
  EXPECT_EQ(code(wrongAad.error()), SCR_ERR_CRYPTO);

  // unwrapAndRelease hands the same key to a second recipient.
  CallbackRecipient second;
  // The first info and associated data belong to the box being opened, the second pair to the new
  // one. The pair is swapped for the new box, so the opening below succeeds only if the release
  // used the second pair.
  const auto released = unwrapAndRelease(r.priv, *box, kInfo, kAad, second.pair.blob, kAad, kInfo);
  ASSERT_TRUE(released.ok());
  const auto again = open(second.priv, *released, kAad, kInfo);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(hexOf(again->span()), hexOf(key));
}

TEST(HybridCallback, ZeroSecretOrFailedCallbackFailsAndWipesItsBuffer) {
  for (const auto mode : {Native::Mode::zeros, Native::Mode::fail}) {
    CallbackRecipient r;
    const auto box = seal(r.pair.blob, kInfo, kAad, Bytes(32, 1));
    ASSERT_TRUE(box.ok());
    // The mode changes after sealing, which needs only the public blob, so the box itself is good
    // and the fault lies in the exchange alone.
    r.native.mode = mode;
    // Building the recipient may already have set the pointer; clearing it makes the check below
    // speak for this call of open.
    r.native.lastBuffer = nullptr;
    const auto opened = open(r.priv, *box, kInfo, kAad);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(code(opened.error()), SCR_ERR_CRYPTO);
    ASSERT_EQ(r.native.lastBuffer, r.exchange->lastSecret().data()) << "callback not reached";
    EXPECT_EQ(hexOf(r.exchange->lastSecret()), std::string(64, '0'));
  }
}

// Malformed data of the right kind gives SCR_ERR_INPUT, and a key or encapsulation of another kind
// SCR_ERR_UNSUPPORTED. SCR_ERR_CRYPTO covers a private key that does not match its blob, and
// publicAgree given a padded text or a bad point.
TEST(HybridErrors, EachRefusalHasItsClass) {
  CallbackRecipient r;
  const Bytes& blob = r.pair.blob;
  Bytes badCoefficient = blob;
  badCoefficient[2] = 0xFF;  // the first 12-bit coefficient becomes 0x?FF with the next nibble
  // ML-KEM packs two 12-bit coefficients into three bytes, the first taking byte 0 and the low
  // half of byte 1. Both are now all ones, so the coefficient is 0xFFF, or 4095, above the largest
  // allowed value of 3328.
  badCoefficient[3] = static_cast<std::uint8_t>(badCoefficient[3] | 0x0F);
  // Keeps the bad coefficient and still expects SCR_ERR_UNSUPPORTED, so the identifier has to be
  // judged before the key's contents.
  Bytes otherID = badCoefficient;
  otherID[1] = 0x51;
  Bytes badPoint = blob;
  badPoint[kHybridPublicLen - 1] ^= 0x01;
  Bytes expectedOther = blob;
  expectedOther.back() ^= 0x01;
  const auto box = seal(blob, kInfo, kAad, Bytes(32, 7));
  ASSERT_TRUE(box.ok());
  SealedBox classic = *box;
  // Keeps only the P-256 point at the end of enc, which is the shape of an encapsulation without
  // the ML-KEM part.
  classic.enc.assign(box->enc.end() - kPointLen, box->enc.end());
  SealedBox shortEnc = *box;
  shortEnc.enc.pop_back();
  // A sealed key is 48 bytes, the 32-byte key and a 16-byte tag; these two boxes fall one byte to
  // either side.
  SealedBox ct47 = *box;
  ct47.ct.pop_back();
  SealedBox ct49 = *box;
  ct49.ct.push_back(0);
  TestSigner spkiKey;

  // The unchanged key and box are accepted first, so the refusals in the table come from the
  // changes made to them.
  const auto agreed = publicAgree(test::b64url(blob));
  ASSERT_TRUE(agreed.ok());
  EXPECT_EQ(agreed->hash, hash(blob));
  ASSERT_TRUE(releaseBoxContents({test::b64url(box->enc), test::b64url(box->ct)}).ok());
  const struct {
    const char* name;
    std::function<ScrStatus()> run;
    int expected;
  } cases[] = {
      {"blob with coefficient out of range",
       [&] { return toStatus(parseKEMPublic(badCoefficient)); }, SCR_ERR_INPUT},
      {"blob with identifier 0x0051", [&] { return toStatus(parseKEMPublic(otherID)); },
       SCR_ERR_UNSUPPORTED},
      {"P-256 SPKI as hybrid key", [&] { return toStatus(parseKEMPublic(spkiKey.spki())); },
       SCR_ERR_UNSUPPORTED},
      {"bare point as hybrid key",
       [&] { return toStatus(parseKEMPublic(r.exchange->publicKey())); }, SCR_ERR_UNSUPPORTED},
      {"90 zero bytes", [&] { return toStatus(parseKEMPublic(Bytes(90, 0))); },
       SCR_ERR_UNSUPPORTED},
      {"single zero byte", [&] { return toStatus(parseKEMPublic(Bytes(1, 0))); }, SCR_ERR_INPUT},
      {"blob one byte short",
       [&] { return toStatus(parseKEMPublic(Bytes(blob.begin(), blob.end() - 1))); },
       SCR_ERR_INPUT},
      {"blob with point off the curve", [&] { return toStatus(parseKEMPublic(badPoint)); },
       SCR_ERR_INPUT},
      {"seal with empty info", [&] { return toStatus(seal(blob, Bytes{}, kAad, Bytes(32, 1))); },
       SCR_ERR_INPUT},
      {"seal to an SPKI", [&] { return toStatus(seal(spkiKey.spki(), kInfo, kAad, Bytes(32, 1))); },
       SCR_ERR_UNSUPPORTED},
      {"open classic encapsulation", [&] { return toStatus(open(r.priv, classic, kInfo, kAad)); },
       SCR_ERR_UNSUPPORTED},
      {"open 1152-byte encapsulation",
       [&] { return toStatus(open(r.priv, shortEnc, kInfo, kAad)); }, SCR_ERR_INPUT},
      {"release 47-byte ct",
       [&] { return toStatus(unwrapAndRelease(r.priv, ct47, kInfo, kAad, blob, kInfo, kAad)); },
       SCR_ERR_INPUT},
      {"release 49-byte ct",
       [&] { return toStatus(unwrapAndRelease(r.priv, ct49, kInfo, kAad, blob, kInfo, kAad)); },
       SCR_ERR_INPUT},
      {"private key for another blob",
       [&] {
         // The expected blob differs from the derived one in a single byte. It is a failed
         // comparison, hence the crypto class, although parsing a blob with the same change gives
         // an input error.
         return toStatus(newKEMPrivate(r.pair.seed.span(), *r.exchange,
                                       std::span<const std::uint8_t>(expectedOther)));
       },
       SCR_ERR_CRYPTO},
      {"private key from a 63-byte seed",
       [&] {
         return toStatus(newKEMPrivate(r.pair.seed.span().first(63), *r.exchange, std::nullopt));
       },
       SCR_ERR_INPUT},
      {"keygen with a compressed point",
       [&] {
         // The first 33 of the point's bytes, which is the length of a compressed point.
         return toStatus(kemKeygen(
             Bytes(r.exchange->publicKey().begin(), r.exchange->publicKey().begin() + 33)));
       },
       SCR_ERR_INPUT},
      {"agreement key of an SPKI", [&] { return toStatus(publicAgree(spkiKey.spkiText())); },
       SCR_ERR_UNSUPPORTED},
      {"agreement key padded", [&] { return toStatus(publicAgree(test::b64url(blob) + "=")); },
       SCR_ERR_CRYPTO},
      {"agreement key with a bad point",
       [&] { return toStatus(publicAgree(test::b64url(badPoint))); }, SCR_ERR_CRYPTO},
      {"release box of a 47-byte ct",
       [&] {
         return toStatus(releaseBoxContents({test::b64url(box->enc), test::b64url(ct47.ct)}));
       },
       SCR_ERR_INPUT},
      {"release box of a classic encapsulation",
       [&] {
         return toStatus(releaseBoxContents({test::b64url(classic.enc), test::b64url(box->ct)}));
       },
       SCR_ERR_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    const auto s = c.run();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(code(s.error()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qela::scr
