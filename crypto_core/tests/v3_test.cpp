// The version-3 container: inspection of containers written independently by testing/v3_builder
// (OpenSSL and the evidence kit, never the core), their mutations, the header rules and the
// file-name rule.

#include "v3.h"

#include <qela/v3_builder/v3_builder.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pass_pool.h"
#include "protocol_test_kit.h"
#include "scr_library.h"

namespace qela::scr::test {
namespace {

namespace vb = qela::v3builder;
using ev::setAt;

class Paired : public ::testing::Test {
 protected:
  void SetUp() override {
    const ev::TransitionSpec spec{.purpose = "ENROLL"};
    ev::adopt(m_account, spec, ev::buildTransition(m_account, spec));
  }
  std::string context() const { return ev::canonicalJson(m_account.context()); }
  int inspectCode(const vb::Container& c) const {
    const auto r = inspect(context(), c);
    return r ? 0 : code(r.error());
  }
  // As the exports check a container: on the library's copy of it.
  static ScrResult<std::vector<std::uint8_t>> inspect(const std::string& ctx,
                                                      const vb::Container& c) {
    QELA_TRY_ASSIGN(copy, v3CopyContainer(c.bytes));
    return v3InspectJSON(bytesOfText(ctx), copy);
  }
  static ScrResult<VerifiedV3Recipient> verify(const LocalPairPin& pin, const vb::Container& c,
                                               const FileTarget& target,
                                               const std::string& requestHash) {
    QELA_TRY_ASSIGN(copy, v3CopyContainer(c.bytes));
    return verifyV3File(pin, copy, target, requestHash, 42);
  }
  static std::span<const std::uint8_t> bytesOfText(const std::string& s) {
    return detail::bytesOfText(s);
  }
  ev::Account m_account;
};

TEST_F(Paired, InspectionAnswersTheBuildersHeaderTargetAndManifest) {
  const vb::Container c = vb::buildContainer(m_account);
  const auto r = inspect(context(), c);
  ASSERT_TRUE(r) << "refused with " << code(r.error());
  const Json expected = {{"header", c.header}, {"target", c.target}, {"manifest", c.receipt}};
  EXPECT_EQ(std::string(r->begin(), r->end()), ev::canonicalJson(expected));
}

TEST_F(Paired, ExportAcceptsTheBuildersContainers) {
  const ScrLibrary lib;
  ASSERT_TRUE(lib.loaded());
  const auto extra = std::make_shared<ev::HybridKey>();
  const vb::ContainerSpec specs[] = {
      {},
      {.name = "보고서 2026.pdf", .plaintext = {}},
      {.revision = 2147483647, .extraRecipients = {{ev::randomHashText(), extra}}},
  };
  for (const auto& spec : specs) {
    const vb::Container c = vb::buildContainer(m_account, spec);
    const auto a = lib.v3Inspect(context(), c.bytes);
    EXPECT_EQ(a.code, 0) << spec.name;
    EXPECT_EQ(a.json, ev::canonicalJson(
                          {{"header", c.header}, {"target", c.target}, {"manifest", c.receipt}}));
  }
}

// One byte changed in each region of the container, and one byte appended.
struct Mutation {
  const char* name;
  std::function<void(vb::Container&)> apply;
};

std::size_t middle(std::size_t from, std::size_t to) { return from + (to - from) / 2; }

TEST_F(Paired, ExportRefusesEveryOneByteMutation) {
  const ScrLibrary lib;
  ASSERT_TRUE(lib.loaded());
  const Mutation mutations[] = {
      {"magic", [](vb::Container& c) { c.bytes[0] ^= 0x01; }},
      {"header length", [](vb::Container& c) { c.bytes[7] ^= 0x01; }},
      {"header", [](vb::Container& c) { c.bytes[middle(c.headerStart, c.nonceStart)] ^= 0x01; }},
      {"nonce", [](vb::Container& c) { c.bytes[c.nonceStart + 5] ^= 0x01; }},
      {"ciphertext", [](vb::Container& c) { c.bytes[c.cipherStart + 2] ^= 0x01; }},
      {"tag", [](vb::Container& c) { c.bytes[c.tagStart + 15] ^= 0x01; }},
      {"manifest length", [](vb::Container& c) { c.bytes[c.manifestLenStart + 3] ^= 0x01; }},
      {"manifest length one too large",
       [](vb::Container& c) { c.bytes[c.manifestLenStart + 3] += 1; }},
      {"manifest",
       [](vb::Container& c) { c.bytes[middle(c.manifestStart, c.bytes.size())] ^= 0x01; }},
      {"manifest last byte", [](vb::Container& c) { c.bytes.back() ^= 0x01; }},
      {"trailing byte", [](vb::Container& c) { c.bytes.push_back(0); }},
      {"last byte cut", [](vb::Container& c) { c.bytes.pop_back(); }},
  };
  for (const auto& m : mutations) {
    vb::Container c = vb::buildContainer(m_account);
    m.apply(c);
    const auto a = lib.v3Inspect(context(), c.bytes);
    EXPECT_EQ(a.code, 2) << m.name;
  }
}

// Containers whose every hash and signature is right but that break one rule of the format.
struct Refusal {
  const char* name;
  std::function<vb::ContainerSpec(const ev::Account&)> spec;
  int code = 2;
};

vb::ContainerSpec tweak(std::string record, ev::Mutate m) {
  return {.tweaks = ev::Tweaks(std::move(record), std::move(m))};
}

std::string reorderFirstTwoKeys(std::string text) {
  // {"algorithm":"AES-256-GCM","file_id":"file-1",...} -> {"file_id":"file-1","algorithm":...}
  const std::size_t firstEnd = text.find(',');
  const std::size_t secondEnd = text.find(',', firstEnd + 1);
  const std::string first = text.substr(1, firstEnd - 1);
  const std::string second = text.substr(firstEnd + 1, secondEnd - firstEnd - 1);
  return "{" + second + "," + first + text.substr(secondEnd);
}

TEST_F(Paired, ExportRefusesContainersThatBreakOneRule) {
  const ScrLibrary lib;
  ASSERT_TRUE(lib.loaded());
  const auto extra = std::make_shared<ev::HybridKey>();
  const Refusal refusals[] = {
      {"header keys reordered",
       [](const ev::Account&) {
         return vb::ContainerSpec{.headerText = [](std::string& t) { t = reorderFirstTwoKeys(t); }};
       }},
      {"space after a colon in the header",
       [](const ev::Account&) {
         return vb::ContainerSpec{
             .headerText = [](std::string& t) { t.insert(t.find(':') + 1, " "); }};
       }},
      {"recipients out of order",
       [&extra](const ev::Account&) {
         vb::ContainerSpec s = tweak("manifest", [](Json& m) {
           std::reverse(m["recipients"].begin(), m["recipients"].end());
         });
         s.extraRecipients = {{ev::randomHashText(), extra}};
         return s;
       }},
      {"the same recipient twice",
       [](const ev::Account&) {
         return tweak("manifest", [](Json& m) { m["recipients"].push_back(m["recipients"][0]); });
       }},
      {"no entry for the pinned phone",
       [&extra](const ev::Account&) {
         vb::ContainerSpec s = tweak("manifest", [](Json& m) {
           Json& r = m["recipients"];
           r.erase(std::remove_if(r.begin(), r.end(),
                                  [&m](const Json& e) {
                                    return e["recipient_account_ref"] == m["owner_account_ref"];
                                  }),
                   r.end());
         });
         s.extraRecipients = {{ev::randomHashText(), extra}};
         return s;
       }},
      {"header revision 0",
       [](const ev::Account&) { return tweak("header", setAt("/revision", 0)); }},
      {"header revision 2^31",
       [](const ev::Account&) { return tweak("header", setAt("/revision", 2147483648ULL)); }},
      {"upper-case plain_sha256",
       [](const ev::Account&) {
         return tweak("header", [](Json& h) {
           std::string s = h["plain_sha256"];
           std::transform(s.begin(), s.end(), s.begin(), ::toupper);
           h["plain_sha256"] = s;
         });
       }},
      {"another algorithm",
       [](const ev::Account&) { return tweak("header", setAt("/algorithm", "AES-128-GCM")); }},
      {"header version 2",
       [](const ev::Account&) { return tweak("header", setAt("/version", 2)); }},
      {"extra header key", [](const ev::Account&) { return tweak("header", setAt("/extra", 1)); }},
      {"unsafe name", [](const ev::Account&) { return vb::ContainerSpec{.name = "con.txt"}; }},
      {"another owner",
       [](const ev::Account&) {
         return tweak("header", setAt("/owner_account_ref", ev::randomHashText()));
       }},
      {"manifest names another body",
       [](const ev::Account&) {
         return tweak("manifest", setAt("/body_hash", ev::randomHashText()));
       }},
      {"manifest of an older binding epoch",
       [](const ev::Account& a) {
         return tweak("manifest", setAt("/binding_epoch", a.pin["epoch"].get<std::uint64_t>() + 1));
       }},
      {"manifest names another signer",
       [](const ev::Account&) {
         return tweak("manifest", setAt("/signer_key_hash", ev::randomHashText()));
       }},
      {"manifest signature broken",
       [](const ev::Account&) {
         return vb::ContainerSpec{.tweaks = ev::Tweaks("manifest_receipt", ev::breakSignature())};
       }},
      {"manifest version 5",
       [](const ev::Account&) { return tweak("manifest", setAt("/version", 5)); }, 4},
      {"manifest without version",
       [](const ev::Account&) { return tweak("manifest", ev::eraseAt("/version")); }},
      {"recipient of another suite",
       [](const ev::Account&) { return tweak("manifest", setAt("/recipients/0/suite", "X25519")); },
       4},
      {"classic encapsulation under the hybrid suite",
       [](const ev::Account&) {
         return tweak("manifest", setAt("/recipients/0/enc", ev::b64(ev::SigningKey().point())));
       }},
      {"sealed key of 47 bytes",
       [](const ev::Account&) {
         return tweak("manifest", setAt("/recipients/0/ct", ev::b64(ev::randomBytes(47))));
       }},
  };
  for (const auto& r : refusals) {
    const vb::Container c = vb::buildContainer(m_account, r.spec(m_account));
    EXPECT_EQ(lib.v3Inspect(context(), c.bytes).code, r.code) << r.name;
  }
}

TEST_F(Paired, VerifiedRecipientCarriesTheEnvelopeFramingOfThePinsOwnEntry) {
  const auto extra = std::make_shared<ev::HybridKey>();
  const vb::Container c =
      vb::buildContainer(m_account, {.extraRecipients = {{ev::randomHashText(), extra}}});
  const NativeProtocolContext ctx = contextOf(m_account.context());
  const FileTarget target = record<FileTarget>(c.target);
  const std::string requestHash = ev::randomHashText();
  const auto r = verify(*ctx.pin, c, target, requestHash);
  ASSERT_TRUE(r) << code(r.error());
  Json own;
  for (const Json& e : c.manifest.at("recipients")) {
    if (e.at("recipient_key_hash") == m_account.phone->agreeHash()) own = e;
  }
  ASSERT_FALSE(own.is_null());
  const Json envelope = vb::envelopeContext(c.manifest, own);
  EXPECT_EQ(r->info, ev::frame("file-envelope-info", envelope));
  EXPECT_EQ(r->aad, ev::frame("file-envelope-aad", envelope));
  EXPECT_EQ(ev::b64(r->envelope.enc), own.at("enc"));
  EXPECT_EQ(ev::b64(r->envelope.ct), own.at("ct"));
  EXPECT_EQ(r->requestHash, requestHash);
  EXPECT_EQ(r->requestExpires, 42U);
  EXPECT_EQ(ev::b64(r->phonePublic), m_account.phone->agreeText());

  const std::pair<const char*, ev::Mutate> targets[] = {
      {"another file hash", ev::setAt("/file_sha256", ev::randomHashText())},
      {"another body hash", ev::setAt("/body_hash", ev::randomHashText())},
      {"another manifest hash", ev::setAt("/access_manifest_hash", ev::randomHashText())},
      {"another revision", ev::setAt("/revision", 2)},
      {"revision 0", ev::setAt("/revision", 0)},
  };
  for (const auto& [name, mutate] : targets) {
    Json t = c.target;
    mutate(t);
    EXPECT_EQ(codeOf(verify(*ctx.pin, c, record<FileTarget>(t), requestHash)), 2) << name;
  }
}

TEST_F(Paired, TwoEntriesOfOneAccountInKeyOrderAreAccepted) {
  const auto extra = std::make_shared<ev::HybridKey>();
  const std::string owner = m_account.pin["account_ref"];
  const vb::Container c = vb::buildContainer(m_account, {.extraRecipients = {{owner, extra}}});
  EXPECT_EQ(inspectCode(c), 0);
}

TEST_F(Paired, ContainerWrittenBeforeTheEpochChangedFailsUnderTheNewPin) {
  const vb::Container c = vb::buildContainer(m_account);
  const ev::TransitionSpec replace{
      .purpose = "REPLACE", .pc = m_account.pc, .phone = m_account.phone};
  ev::adopt(m_account, replace, ev::buildTransition(m_account, replace));
  EXPECT_EQ(inspectCode(c), 2);
}

TEST_F(Paired, InspectionNeedsAWriterContext) {
  const vb::Container c = vb::buildContainer(m_account);
  const std::vector<std::pair<const char*, ev::Mutate>> contexts = {
      {"version 2", setAt("/version", 2)},
      {"no clock", setAt("/now_ms", 0)},
      {"no pin", setAt("/pin", nullptr)},
      {"no trust", setAt("/trust", nullptr)},
      {"locked pin", setAt("/pin/locked", true)},
      {"an approval nonce", setAt("/approval_nonce", ev::randomNonce())},
      {"an extra key", setAt("/extra", 1)},
  };
  for (const auto& [name, mutate] : contexts) {
    Json ctx = m_account.context();
    mutate(ctx);
    const std::string text = ev::canonicalJson(ctx);
    const auto r = inspect(text, c);
    EXPECT_EQ(r ? 0 : code(r.error()), 2) << name;
  }
}

// The bulk passes run in chunks (256 KiB, down to 64 KiB for a pass of fewer than 16 of them),
// each pass in stages that the pass threads may run side by side. Sizes at, around and across
// the chunk boundaries of each chunk length, where the chunk length changes, and the sizes from
// which the library hands its passes to the threads are checked against the builder's one-shot
// encryption and hashes on every path: the calling thread alone, and one, two or three helpers
// (up to a thread per stage), whatever the size would choose.
struct PassPath {
  const char* name;
  std::size_t helpers;  // 0: no pool
};
constexpr PassPath kPassPaths[] = {
    {"serial", 0}, {"one helper", 1}, {"two helpers", 2}, {"three helpers", 3}};
constexpr std::size_t kChunk = 262144;
constexpr std::size_t kMidChunk = 131072;
constexpr std::size_t kSmallChunk = 65536;
constexpr std::size_t kHalveBelow = std::size_t{2} << 20;

// One helper shares an opening's four stages with the caller two by two, which pays later.
TEST(PassChunks, OpeningGoesToTheThreadsLaterWithOneHelper) {
  EXPECT_EQ(v3OpenParallelMin(0), kV3OpenParallelMinOneHelper);
  EXPECT_EQ(v3OpenParallelMin(1), kV3OpenParallelMinOneHelper);
  EXPECT_EQ(v3OpenParallelMin(2), kV3OpenParallelMin);
  EXPECT_EQ(v3OpenParallelMin(3), kV3OpenParallelMin);
  EXPECT_LT(kV3OpenParallelMin, kV3OpenParallelMinOneHelper);
}

TEST(PassChunks, ShortPassesRunInShorterChunks) {
  const std::pair<std::size_t, std::size_t> rows[] = {{0, kSmallChunk},
                                                      {1, kSmallChunk},
                                                      {kHalveBelow - 1, kSmallChunk},
                                                      {kHalveBelow, kMidChunk},
                                                      {kV3ParallelMin - 1, kMidChunk},
                                                      {kV3ParallelMin, kChunk},
                                                      {std::size_t{512} << 20, kChunk}};
  for (const auto& [length, chunk] : rows) EXPECT_EQ(v3ChunkLen(length), chunk) << length;
}

std::vector<std::size_t> passSizes() {
  std::vector<std::size_t> sizes = {0, 1, 15, 16, 17};
  for (std::size_t k = 1; k <= 3; ++k) {
    for (const std::size_t d : {kChunk * k - 1, kChunk * k, kChunk * k + 1}) sizes.push_back(d);
  }
  // The shorter chunks of a small pass: 64 KiB below 2 MiB, 128 KiB from there to 4 MiB.
  for (const std::size_t at :
       {kSmallChunk, 3 * kSmallChunk, kHalveBelow, kHalveBelow + 2 * kMidChunk}) {
    for (const std::size_t d : {at - 1, at, at + 1}) sizes.push_back(d);
  }
  // And a few anywhere below four chunks, fresh each run.
  for (int i = 0; i < 4; ++i) sizes.push_back(ev::randomBytes(2)[0] * 4099 + ev::randomBytes(1)[0]);
  // Either side of the threaded size, and somewhere within a chunk of it, fresh each run.
  for (const std::size_t min : {kV3OpenParallelMin, kV3OpenParallelMinOneHelper, kV3ParallelMin}) {
    for (const std::size_t d : {min - 1, min, min + 1}) sizes.push_back(d);
  }
  const ev::Bytes r = ev::randomBytes(3);
  const std::size_t within = (std::size_t{r[0]} << 10 | r[1]) % kChunk;
  sizes.push_back(r[2] % 2 == 0 ? kV3ParallelMin - 1 - within : kV3ParallelMin + 1 + within);
  return sizes;
}

class Passes : public Paired {
 protected:
  PassPool* pool(const PassPath& path) {
    switch (path.helpers) {
      case 0:
        return nullptr;
      case 1:
        return &m_one;
      case 2:
        return &m_two;
      default:
        return &m_three;
    }
  }
  PassPool m_one{1};
  PassPool m_two{2};
  PassPool m_three{3};
};

TEST_F(Passes, EveryPathSealsCopiesAndHashesAsTheOneShotBuilder) {
  for (const std::size_t size : passSizes()) {
    const ev::Bytes plaintext = ev::randomBytes(size);
    const vb::Container c = vb::buildContainer(m_account, {.plaintext = plaintext});
    const auto sealed = std::span<const std::uint8_t>(c.bytes).subspan(c.cipherStart, size + 16);
    const auto nonce = std::span<const std::uint8_t>(c.bytes).subspan(c.nonceStart, 12);
    const auto aad = v3BodyAad(bytesOfText(c.headerText));
    ASSERT_TRUE(aad);
    for (const PassPath& path : kPassPaths) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << path.name);
      ev::Bytes text(size, 0xEE);
      Sha256Stream plainDigest;
      copyHashed(pool(path), text, plaintext, plainDigest);
      EXPECT_TRUE(text == plaintext);
      EXPECT_EQ(plainDigest.finalHex(), ev::sha256Hex(plaintext));

      std::array<std::uint8_t, kV3TagLen> tag{};
      Sha256Stream cipherDigest;
      ASSERT_TRUE(sealInPlace(pool(path), c.fileKey, nonce, *aad, text, tag, cipherDigest));
      text.insert(text.end(), tag.begin(), tag.end());
      EXPECT_TRUE(std::equal(text.begin(), text.end(), sealed.begin(), sealed.end()));
      EXPECT_EQ(cipherDigest.finalHex(), ev::sha256Hex(sealed.first(size)));

      auto copy = v3BeginCopy(c.bytes);
      ASSERT_TRUE(copy) << code(copy.error());
      const V3BodyReading hashed =
          readBody(pool(path), copy->source, copy->bytes.span(), copy->textAt, copy->textLength,
                   copy->layout.bodyEnd, nullptr);
      EXPECT_EQ(hashed.bodyHash, c.target.at("body_hash"));
      EXPECT_EQ(hashed.fileHash, c.target.at("file_sha256"));
      EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), copy->bytes.data()));

      const V3BodyKey key{c.fileKey, nonce, *aad};
      auto opening = v3BeginCopy(c.bytes);
      ASSERT_TRUE(opening);
      const V3BodyReading opened =
          readBody(pool(path), opening->source, opening->bytes.span(), opening->textAt,
                   opening->textLength, opening->layout.bodyEnd, &key);
      EXPECT_TRUE(opened.cipher);
      EXPECT_EQ(opened.bodyHash, c.target.at("body_hash"));
      EXPECT_EQ(opened.fileHash, c.target.at("file_sha256"));
      EXPECT_EQ(opened.plainHash, ev::sha256Hex(plaintext));
      EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), opening->bytes.data()));
    }
  }
}

// A failure at the end of the pipeline, after every earlier chunk went through all stages: the
// tag, or a byte of the last chunk. The cipher refuses it, and the hashes still tell what was
// read, so the opening reports the mismatch that a serial check would have found first.
TEST_F(Passes, FailureInTheLastChunkIsReportedOnEveryPath) {
  for (const std::size_t size : {std::size_t{0}, kChunk, 3 * kChunk + 5}) {
    const vb::Container c = vb::buildContainer(m_account, {.plaintext = ev::randomBytes(size)});
    const auto nonce = std::span<const std::uint8_t>(c.bytes).subspan(c.nonceStart, 12);
    const auto aad = v3BodyAad(bytesOfText(c.headerText));
    ASSERT_TRUE(aad);
    const V3BodyKey key{c.fileKey, nonce, *aad};
    struct Flip {
      const char* what;
      std::size_t at;
    };
    std::vector<Flip> flips = {{"tag", c.tagStart + 15}};
    if (size > 0) flips.push_back({"last chunk", c.tagStart - 1});
    for (const Flip& flip : flips) {
      for (const PassPath& path : kPassPaths) {
        SCOPED_TRACE(testing::Message() << size << " bytes, " << flip.what << ", " << path.name);
        ev::Bytes bytes = c.bytes;
        bytes[flip.at] ^= 0x80;
        auto copy = v3BeginCopy(bytes);
        ASSERT_TRUE(copy);
        const V3BodyReading read =
            readBody(pool(path), copy->source, copy->bytes.span(), copy->textAt, copy->textLength,
                     copy->layout.bodyEnd, &key);
        EXPECT_EQ(codeOf(read.cipher), 2);
        EXPECT_TRUE(read.plainHash.empty());
        EXPECT_EQ(read.bodyHash, ev::sha256Hex(std::span(bytes).first(c.manifestLenStart)));
        EXPECT_EQ(read.fileHash, ev::sha256Hex(bytes));
        EXPECT_NE(read.fileHash, c.target.at("file_sha256"));
      }
    }
  }
}

// With a helper per stage beside the caller, the stages run side by side, each on a thread of
// its own: every stage holds its last step until the next stage has begun, which a thread that
// ran both one after the other would never see. A helper slow to wake only slows the test.
TEST_F(Passes, TwoHelpersRunTheStagesSideBySide) {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<std::optional<std::thread::id>, 3> ran{};
  constexpr std::size_t kSteps = 4;
  const auto stage = [&](std::size_t s) {
    return PassStage{[&, s](std::size_t step) {
      std::unique_lock lock(mutex);
      if (step == 0) ran[s] = std::this_thread::get_id();
      changed.notify_all();
      if (step + 1 < kSteps || s + 1 == ran.size()) return true;
      return changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return ran[s + 1].has_value(); });
    }};
  };
  const PassStage stages[] = {stage(0), stage(1), stage(2)};
  ASSERT_EQ(runPasses(&m_two, kSteps, stages), 3U);
  EXPECT_EQ(ran[0], std::this_thread::get_id());
  EXPECT_NE(ran[1], ran[0]);
  EXPECT_NE(ran[2], ran[0]);
  EXPECT_NE(ran[2], ran[1]);
}

// A pass that follows another at once, as a sealing's second pass follows its first, finds the
// helper of the one before idle again and runs beside it, not on the calling thread alone.
TEST_F(Passes, PassRightAfterAnotherRunsBesideTheSameHelper) {
  for (int round = 0; round < 500; ++round) {
    std::thread::id ran;
    const PassStage stages[] = {{[](std::size_t) { return true; }}, {[&](std::size_t) {
                                  ran = std::this_thread::get_id();
                                  return true;
                                }}};
    ASSERT_EQ(runPasses(&m_one, 1, stages), 2U);
    ASSERT_NE(ran, std::this_thread::get_id()) << "round " << round;
  }
}

// A helper that has not begun its run when the caller's run is done (its core busy elsewhere)
// holds up a pass that may take late runs no longer: the caller runs the stages itself, the pass
// ends complete, and once the helper comes back to its stale task it is idle again, so a later
// pass runs beside it. Here the helper is held on a task of its own that counts it idle.
TEST_F(Passes, LateHelperRunIsTakenByTheCaller) {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool release = false;
  bool left = false;
  ASSERT_EQ(m_one.reserve(1), 1U);
  m_one.lend([&] {
    m_one.returned();
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    // Held for at most 20 s, so a pass that waited for it would end, beside it, and fail below.
    static_cast<void>(changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; }));
    left = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  std::array<std::thread::id, 2> ran{};
  const PassStage stages[] = {{[&](std::size_t) {
                                ran[0] = std::this_thread::get_id();
                                return true;
                              }},
                              {[&](std::size_t) {
                                ran[1] = std::this_thread::get_id();
                                return true;
                              }}};
  EXPECT_EQ(runPasses(&m_one, 3, stages, PassShare::takeLate), 2U);
  EXPECT_EQ(ran[0], std::this_thread::get_id());
  EXPECT_EQ(ran[1], std::this_thread::get_id());
  {
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    changed.wait(lock, [&] { return left; });
  }

  // The helper takes the stale task next and gives itself back; a helper slow to get there
  // only slows the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    ran = {};
    ASSERT_EQ(runPasses(&m_one, 1, stages), 2U);
    if (ran[1] != std::this_thread::get_id()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no pass ran beside the helper after its stale task";
}

// Stages that fail or throw part way: the ones before carry on to their end, the ones after
// stop, and the throw comes out of the pass once every stage ended.
TEST_F(Passes, StageFailureStopsOnlyTheStagesAfterIt) {
  constexpr std::size_t kSteps = 50;
  for (const PassPath& path : kPassPaths) {
    SCOPED_TRACE(path.name);
    std::array<std::size_t, 3> ran{};
    const PassStage stages[] = {
        {[&](std::size_t) { return ++ran[0] > 0; }},
        {[&](std::size_t step) { return ++ran[1] > 0 && step < 20; }},
        {[&](std::size_t) { return ++ran[2] > 0; }},
    };
    EXPECT_EQ(runPasses(pool(path), kSteps, stages), 1U);
    EXPECT_EQ(ran[0], kSteps);
    EXPECT_EQ(ran[1], 21U);
    EXPECT_EQ(ran[2], 20U);

    std::array<std::size_t, 3> after{};
    const PassStage throwing[] = {
        {[&](std::size_t) { return ++after[0] > 0; }},
        {[&](std::size_t step) {
          if (step == 7) throw std::bad_alloc();
          return ++after[1] > 0;
        }},
        {[&](std::size_t) { return ++after[2] > 0; }},
    };
    EXPECT_THROW(static_cast<void>(runPasses(pool(path), kSteps, throwing)), std::bad_alloc);
    EXPECT_EQ(after[0], kSteps);
    EXPECT_EQ(after[1], 7U);
    EXPECT_EQ(after[2], 7U);
  }
}

TEST(V3Header, PlainSizeBoundIsHalfAGibibyte) {
  V3Header h{3,         "file-1",     1, std::string(64, 'a'), "a.txt", std::string(64, 'b'),
             536870912, "AES-256-GCM"};
  EXPECT_TRUE(validV3Header(h));
  h.plainSize = 536870913;
  EXPECT_FALSE(validV3Header(h));
}

TEST(V3Inspect, RefusesShortAndForeignPrefixesBeforeReadingTheHeader) {
  const std::vector<std::vector<std::uint8_t>> inputs = {{},
                                                         {'Q', 'E', 'L', '3'},
                                                         {'Q', 'E', 'L', '3', 0, 0, 0},
                                                         {'Q', 'E', 'L', '2', 0, 0, 0, 1, '{'},
                                                         {'Q', 'E', 'L', '3', 0, 0, 0, 0},
                                                         {'Q', 'E', 'L', '3', 0, 1, 0, 1}};
  for (const auto& in : inputs) EXPECT_FALSE(v3Inspect(in)) << in.size();
}

struct NameCase {
  const char* name;
  bool safe;
};

TEST(V3SafeName, RefusesNamesNoPlatformCanHoldAsTheyStand) {
  const NameCase cases[] = {
      {"", false},
      {".hidden", false},
      {"report.", false},
      {" report.pdf", false},
      {"report.pdf ", false},
      {"report.pdf\u3000", false},  // ideographic space
      {"\u00a0report", false},      // no-break space
      {"a:b", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"con.txt", false},
      {"Lpt3", false},
      {"COM9.log", false},
      {"nul", false},
      {"AUX .txt", false},
      {"prn.tar.gz", false},
      {"a\u200bb", false},  // zero-width space, Cf
      {"a\u00adb", false},  // soft hyphen, Cf
      {"a\u202eb", false},  // right-to-left override, Cf
      {"a\ufeffb", false},
      {"a\U000E0041b", false},  // tag character, Cf
      {"a\tb", false},
      {"a\x7f"
       "b",
       false},
      {"a\u0085b", false},  // C1 control
      {"a\xc0\xaf"
       "b",
       false},                   // overlong "/"
      {"a\xed\xa0\x80", false},  // surrogate
      {"a\xff", false},
      {"COM0", true},
      {"LPT0.txt", true},
      {"report..pdf", true},
      {"con-notes.txt", true},
      {"console.txt", true},
      {"COM10", true},
      {"보고서.pdf", true},
      {"a b.txt", true},
      {"\U0001F600.png", true},
  };
  for (const auto& c : cases) EXPECT_EQ(v3SafeName(c.name), c.safe) << c.name;
  EXPECT_TRUE(v3SafeName(std::string(200, 'a')));
  EXPECT_FALSE(v3SafeName(std::string(201, 'a')));
}

}  // namespace
}  // namespace qela::scr::test
