/*
 * Lets a test call the shared library with plain strings and byte vectors, once loaded() has
 * confirmed that the exports were found. Both calls go through take(), which passes in null
 * outputs, copies the result on SCR_OK, expects a failure to have left the outputs untouched, and
 * gives the buffer back on either path. The function pointers are usable only while m_handle is
 * open, so the object closes it on destruction and cannot be copied.
 */
#pragma once
// The built libqela_scr.so as the native host meets it: loaded with dlopen from the build's
// binary folder, exports resolved by name, results copied out and released with scr_free.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qela_scr.h"

namespace qela::scr::test {

class ScrLibrary {
 public:
  struct Answer {
    int code = -1;
    std::string json;
  };

  ScrLibrary() {
    const std::string path = std::string(QELA_BIN_DIR) + "/libqela_scr.so";
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) return;
    m_free = reinterpret_cast<decltype(&scr_free)>(dlsym(m_handle, "scr_free"));
    m_verify =
        reinterpret_cast<decltype(&scr_protocol_verify)>(dlsym(m_handle, "scr_protocol_verify"));
    m_inspect = reinterpret_cast<decltype(&scr_v3_inspect)>(dlsym(m_handle, "scr_v3_inspect"));
  }
  ~ScrLibrary() {
    if (m_handle != nullptr) dlclose(m_handle);
  }
  ScrLibrary(const ScrLibrary&) = delete;
  ScrLibrary& operator=(const ScrLibrary&) = delete;

  // A precondition of the two calls below, which use the pointers unchecked. A failed dlopen is
  // covered too, because the constructor then returns with all three still null.
  bool loaded() const { return m_free != nullptr && m_verify != nullptr && m_inspect != nullptr; }

  Answer protocolVerify(const std::string& context, const std::string& request) const {
    return take([&](unsigned char** out, unsigned long long* outLen) {
      return m_verify(bytes(context), context.size(), bytes(request), request.size(), out, outLen);
    });
  }

  Answer v3Inspect(const std::string& context, const std::vector<std::uint8_t>& file) const {
    return take([&](unsigned char** out, unsigned long long* outLen) {
      return m_inspect(bytes(context), context.size(), file.data(), file.size(), out, outLen);
    });
  }

 private:
  static const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }

  template <typename Call>
  Answer take(Call call) const {
    unsigned char* out = nullptr;
    unsigned long long outLen = 0;
    Answer a;
    a.code = call(&out, &outLen);
    if (a.code == SCR_OK) {
      a.json.assign(reinterpret_cast<const char*>(out), outLen);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(outLen, 0U);
    }
    // Comes after the copy into json, which must not refer to released memory. The checks above
    // are EXPECT, so a failed one still reaches this call.
    m_free(out, outLen);
    return a;
  }

  void* m_handle = nullptr;
  decltype(&scr_free) m_free = nullptr;
  decltype(&scr_protocol_verify) m_verify = nullptr;
  decltype(&scr_v3_inspect) m_inspect = nullptr;
};

}  // namespace qela::scr::test
