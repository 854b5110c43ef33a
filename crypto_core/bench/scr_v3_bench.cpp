// Sealing and opening a container through the built library's exports, as the native host calls
// them: writer begin + finish, and open prepare + open. The evidence kit's forging, the phone's
// release, the PC's signature and the writing of the JSON texts a caller hands in are outside
// the timed region.

#include <benchmark/benchmark.h>
#include <qela/evidence/forge.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "v3_exports.h"

namespace {

namespace ev = qela::evidence;
using ev::Bytes;
using ev::Json;
using qela::scr::test::bytesOf;
using qela::scr::test::Exports;
using qela::scr::test::PhoneExchange;

void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(step);
}

// A container or plaintext as the library handed it out, released with scr_v3_bytes_free.
class LibBytes {
 public:
  LibBytes() = default;
  LibBytes(decltype(&scr_v3_bytes_free) release, unsigned char* p, unsigned long long n)
      : m_release(release), m_p(p), m_n(n) {}
  ~LibBytes() { reset(); }
  LibBytes(LibBytes&& o) noexcept
      : m_release(o.m_release), m_p(std::exchange(o.m_p, nullptr)), m_n(std::exchange(o.m_n, 0)) {}
  LibBytes& operator=(LibBytes&& o) noexcept {
    if (this != &o) {
      reset();
      m_release = o.m_release;
      m_p = std::exchange(o.m_p, nullptr);
      m_n = std::exchange(o.m_n, 0);
    }
    return *this;
  }
  LibBytes(const LibBytes&) = delete;
  LibBytes& operator=(const LibBytes&) = delete;
  const unsigned char* data() const { return m_p; }
  unsigned long long size() const { return m_n; }
  void reset() {
    if (m_p != nullptr) m_release(m_p, m_n);
    m_p = nullptr;
    m_n = 0;
  }

 private:
  decltype(&scr_v3_bytes_free) m_release = nullptr;
  unsigned char* m_p = nullptr;
  unsigned long long m_n = 0;
};

class Bench {
 public:
  Bench() {
    check(m_lib.loaded(), "load");
    const ev::TransitionSpec spec{.purpose = "ENROLL"};
    ev::adopt(m_account, spec, ev::buildTransition(m_account, spec));
    m_seed.resize(64);
    Bytes blob(SCR_HYBRID_PUBLIC_LEN);
    unsigned long long blobLen = 0;
    check(m_lib.kemKeygen(m_phone.point().data(), m_seed.data(), blob.data(), blob.size(),
                          &blobLen) == SCR_OK,
          "keygen");
    m_account.pin["phone_agree_spki"] = ev::b64(blob);
    m_context = ev::canonicalJson(m_account.context());
  }

  Json call(int rc, unsigned char* out, unsigned long long outLen) const {
    Json j = rc == SCR_OK ? Json::parse(std::string(reinterpret_cast<const char*>(out), outLen))
                          : Json();
    m_lib.free(out, outLen);
    check(rc == SCR_OK, "export");
    return j;
  }

  // The JSON answer of an export whose last two parameters are (out, outLen).
  template <typename Export>
  Json take(Export run) const {
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    const int rc = run(&out, &outLen);
    return call(rc, out, outLen);
  }

  Json begin(const Bytes& plaintext) const {
    const std::string& c = m_context;
    const std::string& meta = m_meta;
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    const int rc = m_lib.begin(bytesOf(c), c.size(), bytesOf(meta), meta.size(), nullptr,
                               plaintext.data(), plaintext.size(), &out, &outLen);
    return call(rc, out, outLen);
  }

  Bytes sign(const Json& plan) const {
    return m_account.pc->sign().sign(ev::unb64(plan.at("signing_bytes").get<std::string>()));
  }

  std::pair<LibBytes, Json> finish(const Json& plan, const Bytes& signature) const {
    const std::string& c = m_context;
    const std::string candidate = plan.at("candidate_handle");
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    unsigned char* target = nullptr;
    unsigned long long targetLen = 0;
    const int rc = m_lib.finish(bytesOf(c), c.size(), bytesOf(candidate), signature.data(), &out,
                                &outLen, &target, &targetLen);
    LibBytes container(m_lib.bytesFree, out, outLen);
    return {std::move(container), call(rc, target, targetLen)};
  }

  Json protocol(const Json& context, const Json& request) const {
    const std::string c = ev::canonicalJson(context);
    const std::string r = ev::canonicalJson(request);
    return take([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.protocol(bytesOf(c), c.size(), bytesOf(r), r.size(), out, outLen);
    });
  }

  // Everything the PC holds before it opens: the approval context and the open input, as the
  // texts it hands to the exports.
  std::pair<std::string, std::string> approved(const LibBytes& container,
                                               const Json& target) const {
    const std::string newSession = ev::canonicalJson(
        {{"op", "session_new"}, {"account", m_account.accountRef}, {"ttl_ms", 30000}});
    const Json session = take([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.json(bytesOf(newSession), newSession.size(), out, outLen);
    });
    const auto setEpk = [epk = session.at("epk")](Json& j) { j["session_epk"] = epk; };
    const ev::Action action =
        ev::buildAction(m_account, "FILE_ACCESS",
                        ev::Tweaks("target", [target](Json& j) { j = target; })
                            .on("action", setEpk)
                            .on("action_expected", setEpk));
    const std::string bind = ev::canonicalJson({{"op", "session_bind"},
                                                {"handle", session.at("handle")},
                                                {"request_hash", action.requestHash}});
    take([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.json(bytesOf(bind), bind.size(), out, outLen);
    });
    const std::string pcRequest = protocol(action.context, action.request).at("request_handle");
    const std::string phoneRequest = protocol(action.context, action.request).at("request_handle");
    const ev::Approval approval = ev::buildApproval(m_account, action, true);
    const std::string actionContext = ev::canonicalJson(action.context);
    const std::string targetText = ev::canonicalJson(target);
    const Json verified = take([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.verify(bytesOf(actionContext), actionContext.size(), container.data(),
                          container.size(), bytesOf(targetText), targetText.size(), out, outLen);
    });
    const std::string plan = protocol(approval.context, {{"op", "prepare_approval"},
                                                         {"request_handle", phoneRequest},
                                                         {"core", approval.core},
                                                         {"integrity", approval.integrity}})
                                 .at("plan_handle");
    const std::string recipient = verified.at("recipient_handle");
    const std::string ctx = ev::canonicalJson(approval.context);
    const Json released = take([&](unsigned char** out, unsigned long long* outLen) {
      return m_lib.release(bytesOf(ctx), ctx.size(), bytesOf(plan), bytesOf(recipient),
                           &PhoneExchange::derive, m_phone.context(), m_seed.data(), out, outLen);
    });
    const Bytes signing = ev::unb64(released.at("signing_bytes").get<std::string>());
    const Json receipt = {{"payload_bytes", released.at("approval_payload")},
                          {"signature", ev::b64(m_account.phone->sign().sign(signing))}};
    return {ctx, ev::canonicalJson({{"request_handle", pcRequest},
                                    {"session_handle", session.at("handle")},
                                    {"approval", receipt},
                                    {"release", released.at("release")},
                                    {"integrity", approval.integrity}})};
  }

  // The plaintext and the edit handle the opening left pending.
  std::pair<LibBytes, std::string> open(const std::string& c, const std::string& r,
                                        const LibBytes& container) const {
    const std::string ticket =
        take([&](unsigned char** out, unsigned long long* outLen) {
          return m_lib.openPrepare(bytesOf(c), c.size(), bytesOf(r), r.size(), out, outLen);
        }).at("open_ticket");
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    unsigned char* plain = nullptr;
    unsigned long long plainLen = 0;
    const int rc = m_lib.open(bytesOf(c), c.size(), bytesOf(ticket), container.data(),
                              container.size(), &plain, &plainLen, &out, &outLen);
    LibBytes plaintext(m_lib.bytesFree, plain, plainLen);
    const Json opened = call(rc, out, outLen);
    return {std::move(plaintext), opened.at("edit_handle").get<std::string>()};
  }

  // A caller that does not write a new revision gives its edit handle up, so repeated openings
  // do not fill the handle registry.
  void cancel(const std::string& handle) const {
    protocol(m_account.context(), {{"op", "cancel"}, {"handle", handle}});
  }

 private:
  Exports m_lib;
  ev::Account m_account;
  PhoneExchange m_phone;
  Bytes m_seed;
  // The writer's context and metadata texts, as its caller holds them.
  std::string m_context;
  const std::string m_meta = ev::canonicalJson({{"file_id", "bench"}, {"name", "bench.bin"}});
};

const Bench& bench() {
  static const Bench b;
  return b;
}

// Releasing a result (scr_v3_bytes_free wipes it) is the caller's step after sealing or opening
// and stays outside the timed region, as does everything that forges or signs.
// One untimed round first in each case: on a virtual machine the first touch of memory the
// process has not used before can cost more than the sealing itself, and that is the host's
// cost, not the library's (the report of a run says how large it was).
void BM_Seal(benchmark::State& state) {
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)) << 20, 0xA5);
  {
    const Json plan = bench().begin(plaintext);
    bench().finish(plan, bench().sign(plan));
  }
  for (auto _ : state) {
    const Json plan = bench().begin(plaintext);
    state.PauseTiming();
    const Bytes signature = bench().sign(plan);
    state.ResumeTiming();
    auto sealed = bench().finish(plan, signature);
    state.PauseTiming();
    benchmark::DoNotOptimize(sealed.first.data());
    sealed.first.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(plaintext.size()));
}

void BM_Open(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  // Only the container stays: a caller that opens does not hold the plaintext as well.
  const auto [container, target] = [size] {
    const Bytes plaintext(size, 0x5A);
    const Json plan = bench().begin(plaintext);
    return bench().finish(plan, bench().sign(plan));
  }();
  {
    const auto [context, input] = bench().approved(container, target);
    bench().cancel(bench().open(context, input, container).second);
  }
  for (auto _ : state) {
    state.PauseTiming();
    const auto [context, input] = bench().approved(container, target);
    state.ResumeTiming();
    auto [plaintext, edit] = bench().open(context, input, container);
    state.PauseTiming();
    check(plaintext.size() == size, "plaintext size");
    plaintext.reset();
    bench().cancel(edit);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

BENCHMARK(BM_Seal)->Arg(1)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Open)->Arg(1)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
