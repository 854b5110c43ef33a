#pragma once
// The container exports of the built libqela_scr.so, resolved by name as the native host does,
// and a P-256 exchange that stands in for the host's key behind scr_ecdh_callback.

#include <dlfcn.h>
#include <openssl/evp.h>
#include <qela/ossl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qela_scr.h"

namespace qela::scr::test {

using Bytes = std::vector<std::uint8_t>;

inline const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The shipped library, and the test copy whose fault points call a hook the test installs.
inline constexpr const char* kShippedLibrary = "libqela_scr.so";
inline constexpr const char* kFaultLibrary = "libqela_scr_faults.so";

// The test copy's one export beside the fifteen: installs (or with null removes) the hook that
// every fault point calls with its number and detail (a handle id or empty).
using FaultHook = void (*)(void* context, int point, const char* detail,
                           unsigned long long detailLen);
using SetFaultHook = void (*)(FaultHook hook, void* context);

// The exports the writer tests call, resolved by name from QELA_BIN_DIR/<library>.
class Exports {
 public:
  explicit Exports(const char* library = kShippedLibrary) {
    const std::string path = std::string(QELA_BIN_DIR) + "/" + library;
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) return;
    free = resolve<decltype(&scr_free)>("scr_free");
    bytesFree = resolve<decltype(&scr_v3_bytes_free)>("scr_v3_bytes_free");
    inspect = resolve<decltype(&scr_v3_inspect)>("scr_v3_inspect");
    begin = resolve<decltype(&scr_v3_writer_begin)>("scr_v3_writer_begin");
    finish = resolve<decltype(&scr_v3_writer_finish)>("scr_v3_writer_finish");
    json = resolve<decltype(&scr_json)>("scr_json");
    protocol = resolve<decltype(&scr_protocol_verify)>("scr_protocol_verify");
    kemKeygen = resolve<decltype(&scr_kem_keygen)>("scr_kem_keygen");
    verify = resolve<decltype(&scr_v3_verify)>("scr_v3_verify");
    release = resolve<decltype(&scr_v3_release)>("scr_v3_release");
    openPrepare = resolve<decltype(&scr_v3_open_prepare)>("scr_v3_open_prepare");
    open = resolve<decltype(&scr_v3_open)>("scr_v3_open");
    encrypt = resolve<decltype(&scr_encrypt)>("scr_encrypt");
    setFaultHook = resolve<SetFaultHook>("scr_test_set_fault_hook");
  }
  ~Exports() {
    if (m_handle != nullptr) dlclose(m_handle);
  }
  Exports(const Exports&) = delete;
  Exports& operator=(const Exports&) = delete;

  bool loaded() const {
    return free && bytesFree && inspect && begin && finish && json && protocol && kemKeygen &&
           verify && release && openPrepare && open && encrypt;
  }

  decltype(&scr_free) free = nullptr;
  decltype(&scr_v3_bytes_free) bytesFree = nullptr;
  decltype(&scr_v3_inspect) inspect = nullptr;
  decltype(&scr_v3_writer_begin) begin = nullptr;
  decltype(&scr_v3_writer_finish) finish = nullptr;
  decltype(&scr_json) json = nullptr;
  decltype(&scr_protocol_verify) protocol = nullptr;
  decltype(&scr_kem_keygen) kemKeygen = nullptr;
  decltype(&scr_v3_verify) verify = nullptr;
  decltype(&scr_v3_release) release = nullptr;
  decltype(&scr_v3_open_prepare) openPrepare = nullptr;
  decltype(&scr_v3_open) open = nullptr;
  decltype(&scr_encrypt) encrypt = nullptr;
  SetFaultHook setFaultHook = nullptr;  // only in the test copy

 private:
  template <typename F>
  F resolve(const char* name) {
    return reinterpret_cast<F>(dlsym(m_handle, name));
  }
  void* m_handle = nullptr;
};

// The P-256 half of a phone agreement key that only answers Diffie-Hellman, as the host's
// TPM would: the library never sees the scalar.
class PhoneExchange {
 public:
  PhoneExchange() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    m_point.resize(65);
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(m_key.get(), "encoded-pub-key", m_point.data(), m_point.size(),
                                    &n);
  }
  const Bytes& point() const { return m_point; }

  // scr_ecdh_callback: `context` is the PhoneExchange.
  static int derive(unsigned long long context, const unsigned char* peer, unsigned char* out) {
    const auto* self = reinterpret_cast<const PhoneExchange*>(static_cast<std::uintptr_t>(context));
    ++self->m_calls;
    qela::ossl::PKey peerKey(EVP_PKEY_new());
    if (EVP_PKEY_copy_parameters(peerKey.get(), self->m_key.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peerKey.get(), peer, 65) != 1) {
      return 1;
    }
    const qela::ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(self->m_key.get(), nullptr));
    std::size_t len = 32;
    return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                   EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) == 1 &&
                   EVP_PKEY_derive(ctx.get(), out, &len) == 1 && len == 32
               ? 0
               : 1;
  }
  static int refuse(unsigned long long /*context*/, const unsigned char* /*peer*/,
                    unsigned char* out) {
    out[0] = 0x5A;  // a partial write the library must not keep
    return 1;
  }
  unsigned long long context() const {
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this));
  }
  int calls() const { return m_calls; }

 private:
  qela::ossl::PKey m_key;
  Bytes m_point;
  mutable int m_calls = 0;
};

}  // namespace qela::scr::test
