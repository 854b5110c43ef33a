// Writing containers through the built library's exports only, as the native host does: the
// evidence kit pairs the account and signs the manifest with the PC's key, the library seals
// and inspects.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qela/evidence/forge.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qela_scr.h"

namespace {

namespace ev = qela::evidence;
using ev::Bytes;
using ev::Json;

const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The exports the writer tests call, resolved by name from QELA_BIN_DIR/libqela_scr.so.
class Exports {
 public:
  Exports() {
    const std::string path = std::string(QELA_BIN_DIR) + "/libqela_scr.so";
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) return;
    free = resolve<decltype(&scr_free)>("scr_free");
    bytesFree = resolve<decltype(&scr_v3_bytes_free)>("scr_v3_bytes_free");
    inspect = resolve<decltype(&scr_v3_inspect)>("scr_v3_inspect");
    begin = resolve<decltype(&scr_v3_writer_begin)>("scr_v3_writer_begin");
    finish = resolve<decltype(&scr_v3_writer_finish)>("scr_v3_writer_finish");
  }
  ~Exports() {
    if (m_handle != nullptr) dlclose(m_handle);
  }
  Exports(const Exports&) = delete;
  Exports& operator=(const Exports&) = delete;

  bool loaded() const { return free && bytesFree && inspect && begin && finish; }

  decltype(&scr_free) free = nullptr;
  decltype(&scr_v3_bytes_free) bytesFree = nullptr;
  decltype(&scr_v3_inspect) inspect = nullptr;
  decltype(&scr_v3_writer_begin) begin = nullptr;
  decltype(&scr_v3_writer_finish) finish = nullptr;

 private:
  template <typename F>
  F resolve(const char* name) {
    return reinterpret_cast<F>(dlsym(m_handle, name));
  }
  void* m_handle = nullptr;
};

struct Begun {
  int code = -1;
  Json plan;
};

struct Finished {
  int code = -1;
  Bytes container;
  Json target;
};

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_lib.loaded());
    const ev::TransitionSpec spec{.purpose = "ENROLL"};
    ev::adopt(m_account, spec, ev::buildTransition(m_account, spec));
  }

  std::string context() const { return ev::canonicalJson(m_account.context()); }

  Begun begin(const Json& metadata, const Bytes& plaintext, const std::string* edit = nullptr,
              const std::string& ctx = {}) const {
    const std::string c = ctx.empty() ? context() : ctx;
    const std::string meta = ev::canonicalJson(metadata);
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    Begun b;
    b.code = m_lib.begin(bytesOf(c), c.size(), bytesOf(meta), meta.size(),
                         edit != nullptr ? bytesOf(*edit) : nullptr,
                         plaintext.empty() ? nullptr : plaintext.data(), plaintext.size(), &out,
                         &outLen);
    if (b.code == SCR_OK) {
      b.plan = Json::parse(std::string(reinterpret_cast<const char*>(out), outLen));
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(outLen, 0U);
    }
    m_lib.free(out, outLen);
    return b;
  }

  Finished finish(const std::string& candidate, const Bytes& signature) const {
    const std::string c = context();
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    unsigned char* target = nullptr;
    unsigned long long targetLen = 0;
    Finished f;
    f.code = m_lib.finish(bytesOf(c), c.size(), bytesOf(candidate), signature.data(), &out,
                          &outLen, &target, &targetLen);
    if (f.code == SCR_OK) {
      f.container.assign(out, out + outLen);
      f.target = Json::parse(std::string(reinterpret_cast<const char*>(target), targetLen));
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(target, nullptr);
      EXPECT_EQ(outLen + targetLen, 0U);
    }
    m_lib.bytesFree(out, outLen);
    m_lib.free(target, targetLen);
    return f;
  }

  Bytes pcSignature(const Json& plan) const {
    return m_account.pc->sign().sign(ev::unb64(plan.at("signing_bytes").get<std::string>()));
  }

  Json inspect(const Bytes& container) const {
    const std::string c = context();
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    const int rc = m_lib.inspect(bytesOf(c), c.size(), container.data(), container.size(), &out,
                                 &outLen);
    Json j = rc == SCR_OK ? Json::parse(std::string(reinterpret_cast<const char*>(out), outLen))
                          : Json{{"refused", rc}};
    m_lib.free(out, outLen);
    return j;
  }

  static Json metadata(const std::string& name = "report.pdf") {
    return {{"file_id", "file-1"}, {"name", name}};
  }

  Exports m_lib;
  ev::Account m_account;
};

TEST_F(Writer, SealedContainerInspectsAsTheTargetTheFinishReturned) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = ev::randomBytes(size);
    const Begun b = begin(metadata(), plaintext);
    ASSERT_EQ(b.code, SCR_OK);
    const Json& header = b.plan.at("header");
    EXPECT_EQ(header.at("revision"), 1);
    EXPECT_EQ(header.at("plain_size"), size);
    EXPECT_EQ(header.at("plain_sha256"), ev::sha256Hex(plaintext));
    EXPECT_EQ(header.at("owner_account_ref"), m_account.accountRef);
    EXPECT_TRUE(b.plan.at("source_target").is_null());
    // What the PC signs is the framed manifest payload, computed here without the core.
    const Bytes payload = ev::unb64(b.plan.at("manifest_payload").get<std::string>());
    EXPECT_EQ(ev::unb64(b.plan.at("signing_bytes").get<std::string>()),
              ev::frameText("access-manifest", payload));
    const Json manifest = Json::parse(std::string(payload.begin(), payload.end()));
    ASSERT_EQ(manifest.at("recipients").size(), 1U);
    EXPECT_EQ(manifest.at("recipients")[0].at("recipient_key_hash"), m_account.phone->agreeHash());
    EXPECT_EQ(manifest.at("signer_key_hash"), m_account.pc->signHash());

    const Finished f = finish(b.plan.at("candidate_handle"), pcSignature(b.plan));
    ASSERT_EQ(f.code, SCR_OK);
    // The encrypted part of an empty file is the tag alone.
    const std::size_t h = ev::canonicalBytes(header).size();
    const std::size_t m = (std::size_t{f.container[36 + h + size]} << 24) |
                          (std::size_t{f.container[37 + h + size]} << 16) |
                          (std::size_t{f.container[38 + h + size]} << 8) |
                          f.container[39 + h + size];
    EXPECT_EQ(f.container.size(), 40 + h + size + m);
    EXPECT_EQ(f.target.at("file_sha256"), ev::sha256Hex(f.container));
    EXPECT_EQ(f.target.at("body_hash"),
              ev::sha256Hex(std::span(f.container).first(36 + h + size)));
    EXPECT_EQ(inspect(f.container).at("target"), f.target);
  }
}

TEST_F(Writer, FinishRefusesWhatThePinnedPcKeyDidNotSignLowS) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& signing)> sign;
  };
  const ev::SigningKey stranger;
  const Case cases[] = {
      {"high-S form of the PC's signature",
       [&](const Bytes& s) { return m_account.pc->sign().signHighS(s); }},
      {"signature of another key", [&](const Bytes& s) { return stranger.sign(s); }},
      {"PC signature of other bytes",
       [&](const Bytes& s) {
         Bytes other = s;
         other.back() ^= 1;
         return m_account.pc->sign().sign(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Begun b = begin(metadata(), ev::randomBytes(64));
    ASSERT_EQ(b.code, SCR_OK);
    const std::string candidate = b.plan.at("candidate_handle");
    const Bytes signing = ev::unb64(b.plan.at("signing_bytes").get<std::string>());
    EXPECT_EQ(finish(candidate, c.sign(signing)).code, SCR_ERR_CRYPTO);
    // A refused finish consumes the candidate: the good signature comes too late.
    EXPECT_EQ(finish(candidate, pcSignature(b.plan)).code, SCR_ERR_SESSION);
  }
}

TEST_F(Writer, CandidateFinishesOnlyOnce) {
  const Begun b = begin(metadata(), ev::randomBytes(10));
  ASSERT_EQ(b.code, SCR_OK);
  EXPECT_EQ(finish(b.plan.at("candidate_handle"), pcSignature(b.plan)).code, SCR_OK);
  EXPECT_EQ(finish(b.plan.at("candidate_handle"), pcSignature(b.plan)).code, SCR_ERR_SESSION);
}

TEST_F(Writer, BeginRefusesBadMetadataContextOrEditHandle) {
  Json locked = m_account.context();
  locked["pin"]["locked"] = true;
  Json withNonce = m_account.context();
  withNonce["approval_nonce"] = ev::b64(ev::randomBytes(32));
  const std::string unknownEdit(32, 'a');
  struct Case {
    const char* name;
    Json metadata;
    std::string context;
    const std::string* edit;
    int code;
  };
  const Case cases[] = {
      {"unsafe name", metadata("a/b.txt"), "", nullptr, SCR_ERR_CRYPTO},
      {"name with a trailing dot", metadata("report."), "", nullptr, SCR_ERR_CRYPTO},
      {"file id outside the identifier alphabet", {{"file_id", "file 1"}, {"name", "a.txt"}}, "",
       nullptr, SCR_ERR_CRYPTO},
      {"extra metadata key", {{"file_id", "f"}, {"name", "a.txt"}, {"x", 1}}, "", nullptr,
       SCR_ERR_CRYPTO},
      {"locked pin", metadata(), ev::canonicalJson(locked), nullptr, SCR_ERR_CRYPTO},
      {"approval context", metadata(), ev::canonicalJson(withNonce), nullptr, SCR_ERR_CRYPTO},
      {"context that is not a record", metadata(), "{}", nullptr, SCR_ERR_CRYPTO},
      {"edit handle never issued", metadata(), "", &unknownEdit, SCR_ERR_SESSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(begin(c.metadata, ev::randomBytes(8), c.edit, c.context).code, c.code);
  }
}

TEST_F(Writer, BeginRefusesAPlaintextOverTheLimitBeforeReadingIt) {
  const std::string c = context();
  const std::string meta = ev::canonicalJson(metadata());
  unsigned char* out = nullptr;
  unsigned long long outLen = 0;
  const unsigned char byte = 0;
  EXPECT_EQ(m_lib.begin(bytesOf(c), c.size(), bytesOf(meta), meta.size(), nullptr, &byte,
                        SCR_PLAINTEXT_MAX + 1, &out, &outLen),
            SCR_ERR_INPUT);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
