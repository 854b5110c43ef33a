// The C frame of libqela_scr.so, exercised as the native host meets it: loaded with dlopen from
// the build's binary folder and called through the resolved exports. Every row passes one
// argument that is null, one byte too long or short, or otherwise out of range, and checks the
// result code, that result pointers end up NULL and lengths 0, and which caller buffers were
// zeroed and which were left alone. Oversized lengths point at a 16-byte buffer, so a library
// that reads before checking the length is caught by AddressSanitizer.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qela_scr.h"

namespace {

using Len = unsigned long long;
using Bytes = std::vector<unsigned char>;

// One typed pointer per export the tests call. The types come from decltype on the declarations in
// qela_scr.h, which are never evaluated, so the test needs the header but does not link against
// the library. A pointer starts null and may be called only once complete is true.
struct Api {
  decltype(&scr_json) json = nullptr;
  decltype(&scr_free) free = nullptr;
  decltype(&scr_encrypt) encrypt = nullptr;
  decltype(&scr_kem_keygen) kemKeygen = nullptr;
  decltype(&scr_session_open) sessionOpen = nullptr;
  decltype(&scr_ceremony_abort_verify) ceremonyAbortVerify = nullptr;
  decltype(&scr_protocol_verify) protocolVerify = nullptr;
  decltype(&scr_v3_inspect) v3Inspect = nullptr;
  decltype(&scr_v3_verify) v3Verify = nullptr;
  decltype(&scr_v3_release) v3Release = nullptr;
  decltype(&scr_v3_writer_begin) v3WriterBegin = nullptr;
  decltype(&scr_v3_writer_finish) v3WriterFinish = nullptr;
  decltype(&scr_v3_open_prepare) v3OpenPrepare = nullptr;
  decltype(&scr_v3_open) v3Open = nullptr;
  decltype(&scr_v3_bytes_free) v3BytesFree = nullptr;
  bool complete = false;
};

// Looks up one export and stores it in fn, whose type is deduced from the Api member passed in.
// dlsym returns an untyped address, so a signature that differs from the header goes unnoticed
// here; only an absent name gives false.
template <typename Fn>
bool resolve(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

const Api& api() {
  // The library is loaded once, on the first call, and every later caller gets the same table. The
  // handle is never closed, because the stored function pointers are valid only while the library
  // stays mapped.
  static const Api loaded = [] {
    Api a;
    const std::string path = std::string(QELA_BIN_DIR) + "/libqela_scr.so";
    // RTLD_NOW makes an unresolved reference fail this dlopen instead of a later call in the
    // middle of a test. RTLD_LOCAL keeps the library's symbols out of global lookup, so the tests
    // reach it only through dlsym.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The empty table goes back with complete still false. Nothing is reported here, so each test
    // has to assert complete before it calls through a pointer.
    if (lib == nullptr) return a;
    // The chain stops at the first name that cannot be resolved, leaving the later pointers null
    // and complete false. A new export needs both a member in Api and a link in this chain, or its
    // pointer stays null while complete is true.
    a.complete =
        resolve(lib, "scr_json", a.json) && resolve(lib, "scr_free", a.free) &&
        resolve(lib, "scr_encrypt", a.encrypt) && resolve(lib, "scr_kem_keygen", a.kemKeygen) &&
        resolve(lib, "scr_session_open", a.sessionOpen) &&
        resolve(lib, "scr_ceremony_abort_verify", a.ceremonyAbortVerify) &&
        resolve(lib, "scr_protocol_verify", a.protocolVerify) &&
        resolve(lib, "scr_v3_inspect", a.v3Inspect) && resolve(lib, "scr_v3_verify", a.v3Verify) &&
        resolve(lib, "scr_v3_release", a.v3Release) &&
        resolve(lib, "scr_v3_writer_begin", a.v3WriterBegin) &&
        resolve(lib, "scr_v3_writer_finish", a.v3WriterFinish) &&
        resolve(lib, "scr_v3_open_prepare", a.v3OpenPrepare) &&
        resolve(lib, "scr_v3_open", a.v3Open) && resolve(lib, "scr_v3_bytes_free", a.v3BytesFree);
    return a;
  }();
  return loaded;
}

// Output slots a row may pass as null and that are checked afterwards.
enum Slot : unsigned {
  kOut = 1U << 0,
  kOutLen = 1U << 1,
  kOut2 = 1U << 2,  // second result: target of the writer, plaintext of the opening
  kOut2Len = 1U << 3,
  kEnc = 1U << 4,
  kEncLen = 1U << 5,
  kCt = 1U << 6,
  kCtLen = 1U << 7,
  kSeed = 1U << 8,
  kPublic = 1U << 9,
  kPublicLen = 1U << 10,
  kDek = 1U << 11,
};
// The same bits serve two purposes in a row: in nulls they say which output pointers are passed as
// null, in cleared which outputs the library must have reset.
constexpr unsigned kOutPair = kOut | kOutLen;
constexpr unsigned kBothPairs = kOutPair | kOut2 | kOut2Len;
// The two lengths are a mask of their own because scr_encrypt resets them even when it refuses a
// capacity and leaves both buffers untouched.
constexpr unsigned kEncryptLens = kEncLen | kCtLen;
constexpr unsigned kEncryptAll = kEncryptLens | kEnc | kCt;
// Lies outside the range 1 to 4 that the test accepts as failure codes, so it cannot be mistaken
// for a real expected code.
constexpr int kAnyFailure = -1;

// Its address is what matters, not its content: a result pointer still equal to it was not
// written, one that is null was cleared, and anything else is a stray result.
unsigned char gPoison;
unsigned char* const kPoison = &gPoison;  // never a fresh allocation, never freed
// Must not be 0, since 0 is what a cleared length holds; with a preset of 0 a length the library
// skipped would look cleared.
constexpr Len kUntouchedLen = 777;
// Must not be 0 either, so that a zeroed buffer, or the zeroed part of one, can be told from bytes
// the library left alone.
constexpr unsigned char kFill = 0xAA;

// The caller's side of one call: result pointers and lengths preset to values the library must
// either clear or leave, and caller buffers filled with a pattern.
struct Frame {
  // Has to be set before the call is made, because slot and buffer consult it while the argument
  // list is being built.
  unsigned nulls = 0;
  unsigned char* out = kPoison;
  Len outLen = kUntouchedLen;
  unsigned char* out2 = kPoison;
  Len out2Len = kUntouchedLen;
  Bytes enc = Bytes(SCR_ENCAPSULATION_LEN, kFill);
  Len encLen = kUntouchedLen;
  // One byte longer than the largest accepted capacity, so that the row claiming
  // SCR_ENCRYPT_CT_MAX + 1 describes memory that exists, and so that a byte always remains behind
  // an accepted capacity to reveal a write past it.
  Bytes ct = Bytes(SCR_ENCRYPT_CT_MAX + 1, kFill);
  // The capacity told to scr_encrypt, kept for checkFrame: only that many bytes of ct may be
  // zeroed. It stays 0 for the other exports, which never see this buffer.
  Len ctCap = 0;
  Len ctLen = kUntouchedLen;
  Bytes seed = Bytes(SCR_KEM_SEED_LEN, kFill);
  Bytes publicKey = Bytes(SCR_HYBRID_PUBLIC_LEN, kFill);
  Len publicLen = kUntouchedLen;
  Bytes dek = Bytes(SCR_DEK_LEN, kFill);

  // Gives the address of an output variable, or null when the row withholds it. With nulls =
  // kOutLen, outP still points at out while outLenP returns null.
  template <typename T>
  T* slot(unsigned s, T& v) {
    return (nulls & s) != 0 ? nullptr : &v;
  }
  unsigned char* buffer(unsigned s, Bytes& b) { return (nulls & s) != 0 ? nullptr : b.data(); }

  unsigned char** outP() { return slot(kOut, out); }
  Len* outLenP() { return slot(kOutLen, outLen); }
  unsigned char** out2P() { return slot(kOut2, out2); }
  Len* out2LenP() { return slot(kOut2Len, out2Len); }
};

// Inputs the rows draw on. Lengths above a limit point at `tiny`.
struct Inputs {
  // An empty object passes the pointer and length checks but carries no fields. It therefore gets
  // a call past the frame and makes it fail at the content, as the rows for a junk context expect.
  Bytes json = {'{', '}'};
  // Stands in for input that claims to be over a limit. The claimed length is far from backed by
  // memory, so this buffer suits only lengths the library must refuse before reading.
  Bytes tiny = Bytes(16, 'x');
  Bytes handle = Bytes(32, 'a');
  Bytes requestHash = Bytes(64, 'a');
  // The extra byte backs the row that passes SCR_HYBRID_PUBLIC_LEN + 1, so a refusal there is
  // about the length and not about unreadable memory. The encapsulation and session ciphertext
  // below are one byte longer for the same reason.
  Bytes recipient = Bytes(SCR_HYBRID_PUBLIC_LEN + 1, 0xAB);
  // Full length, unlike the inputs above a limit, because the row with the largest accepted
  // plaintext passes a size that the library is entitled to read.
  Bytes plain = Bytes(SCR_ENCRYPT_PLAIN_MAX, 'p');
  Bytes point = Bytes(SCR_P256_POINT_LEN, 0xAA);
  Bytes encapsulation = Bytes(SCR_ENCAPSULATION_LEN + 1, 0xAB);
  Bytes sessionCt = Bytes(SCR_SESSION_CT_MAX + 1, 0xAB);
  Bytes signature = Bytes(SCR_SIGNATURE_LEN, 0x01);
  Bytes file = Bytes(64, 0x00);
};

// Built on first use and shared by all rows. It is const and lives until the program ends, so the
// raw pointers taken from it in the argument sets stay valid through any call.
const Inputs& in() {
  static const Inputs inputs;
  return inputs;
}

struct FrameCase {
  const char* name;
  unsigned nulls;    // output slots passed as null
  int expected;      // result code, or kAnyFailure
  unsigned cleared;  // slots cleared or zeroed afterwards; every other passed slot is unchanged
  // A std::function and not a plain function pointer, because the callables made by with and plain
  // capture the wrapper they forward to.
  std::function<int(const Api&, Frame&)> call;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure instead
// of the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// Tests the half-open range from..to and is true for an empty one. The caller must keep to within
// b.size(), as no bound is checked.
bool allAre(const Bytes& b, std::size_t from, std::size_t to, unsigned char v) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(to),
                     [v](unsigned char c) { return c == v; });
}

// Compares every slot of the frame, including those the called export does not take, with its
// preset or its cleared value. A row thus has to list exactly what the library resets: one slot
// too many or too few in cleared fails.
void checkFrame(const Frame& f, unsigned cleared) {
  const auto passed = [&](unsigned s) { return (f.nulls & s) == 0; };
  const auto pointer = [&](unsigned s, unsigned char* p, const char* what) {
    // A slot passed as null was never reachable for the library, so its variable says nothing and
    // is skipped. The same applies to lengths and buffers below.
    if (!passed(s)) return;
    if ((cleared & s) != 0) {
      EXPECT_EQ(p, nullptr) << what << " not cleared";
    } else {
      EXPECT_EQ(p, kPoison) << what << " written";
    }
  };
  const auto length = [&](unsigned s, Len n, const char* what) {
    if (!passed(s)) return;
    EXPECT_EQ(n, (cleared & s) != 0 ? 0 : kUntouchedLen) << what;
  };
  // For a cleared buffer the first zeroed bytes must be 0 and the rest must keep the pattern. With
  // a ctCap of 116, bytes 0 to 115 of ct are 0 and everything from byte 116 on is still 0xAA.
  // Where zeroed is the full size, the second range is empty and passes.
  const auto buffer = [&](unsigned s, const Bytes& b, std::size_t zeroed, const char* what) {
    if (!passed(s)) return;
    if ((cleared & s) != 0) {
      EXPECT_TRUE(allAre(b, 0, zeroed, 0)) << what << " not zeroed";
      EXPECT_TRUE(allAre(b, zeroed, b.size(), kFill)) << what << " written past its capacity";
    } else {
      EXPECT_TRUE(allAre(b, 0, b.size(), kFill)) << what << " written";
    }
  };
  pointer(kOut, f.out, "out");
  length(kOutLen, f.outLen, "outLen");
  pointer(kOut2, f.out2, "second result");
  length(kOut2Len, f.out2Len, "second length");
  buffer(kEnc, f.enc, f.enc.size(), "enc");
  length(kEncLen, f.encLen, "encLen");
  // The minimum keeps the range inside the vector whatever capacity a row claims.
  buffer(kCt, f.ct, std::min<std::size_t>(f.ctCap, f.ct.size()), "ct");
  length(kCtLen, f.ctLen, "ctLen");
  buffer(kSeed, f.seed, f.seed.size(), "seedOut");
  buffer(kPublic, f.publicKey, f.publicKey.size(), "public");
  length(kPublicLen, f.publicLen, "publicLen");
  buffer(kDek, f.dek, f.dek.size(), "outDEK");
}

// Argument sets per export, well formed by default; each row changes one thing.
struct Input {
  const unsigned char* p;
  Len n;
};

Input json() { return {in().json.data(), in().json.size()}; }
// A non-zero n gives the contradictory pair of no pointer but a length. With n = 0 it is an absent
// input, which scr_v3_writer_begin accepts as an empty plaintext.
Input nullOf(Len n) { return {nullptr, n}; }
Input sized(const Bytes& b, Len n) { return {b.data(), n}; }
// Claims one byte more than the limit but points at 16 bytes. It may be used only where the
// library has to refuse by length alone.
Input over(Len limit) { return {in().tiny.data(), limit + 1}; }

struct EncryptArgs {
  Input recipient = sized(in().recipient, SCR_HYBRID_PUBLIC_LEN);
  Input info = json();
  Input aad = json();
  Input plain = sized(in().plain, 100);
  Len encCap = SCR_ENCAPSULATION_LEN;
  // Exactly the 100 plaintext bytes plus 16, the smallest capacity accepted for them. A row that
  // changes plain.n has to adjust this too, or the capacity check refuses the call first and hides
  // what the row is about.
  Len ctCap = 116;
};

int encrypt(const Api& a, Frame& f, EncryptArgs e) {
  // Recorded before the call so that checkFrame knows how much of ct the library was allowed to
  // zero.
  f.ctCap = e.ctCap;
  return a.encrypt(e.recipient.p, e.recipient.n, e.info.p, e.info.n, e.aad.p, e.aad.n, e.plain.p,
                   e.plain.n, f.buffer(kEnc, f.enc), e.encCap, f.slot(kEncLen, f.encLen),
                   f.buffer(kCt, f.ct), e.ctCap, f.slot(kCtLen, f.ctLen));
}

struct KeygenArgs {
  // Has the right length but is not a valid curve point, so unchanged arguments pass the capacity
  // check and fail at the point, as KeygenJunkPoint expects.
  const unsigned char* point = in().point.data();
  Len publicCap = SCR_HYBRID_PUBLIC_LEN;
};

int keygen(const Api& a, Frame& f, KeygenArgs k) {
  return a.kemKeygen(k.point, f.buffer(kSeed, f.seed), f.buffer(kPublic, f.publicKey), k.publicCap,
                     f.slot(kPublicLen, f.publicLen));
}

struct SessionArgs {
  const unsigned char* handle = in().handle.data();
  const unsigned char* requestHash = in().requestHash.data();
  Input enc = sized(in().encapsulation, SCR_ENCAPSULATION_LEN);
  Input ct = sized(in().sessionCt, SCR_SESSION_CT_MAX);
  Input info = json();
  Input aad = json();
};

int sessionOpen(const Api& a, Frame& f, SessionArgs s) {
  return a.sessionOpen(s.handle, s.requestHash, s.enc.p, s.enc.n, s.ct.p, s.ct.n, s.info.p,
                       s.info.n, s.aad.p, s.aad.n, f.buffer(kDek, f.dek));
}

struct AbortArgs {
  Input context = json();
  Input expected = json();
  Input receipt = json();
};

int abortVerify(const Api& a, Frame& f, AbortArgs x) {
  return a.ceremonyAbortVerify(x.context.p, x.context.n, x.expected.p, x.expected.n, x.receipt.p,
                               x.receipt.n, f.outP(), f.outLenP());
}

struct ProtocolArgs {
  Input context = json();
  Input request = json();
};

int protocolVerify(const Api& a, Frame& f, ProtocolArgs x) {
  return a.protocolVerify(x.context.p, x.context.n, x.request.p, x.request.n, f.outP(),
                          f.outLenP());
}

// Shared by scr_v3_inspect and scr_v3_verify. inspect ignores target, so a row that changes only
// target has an effect with verify alone.
struct InspectArgs {
  Input context = json();
  Input file = sized(in().file, in().file.size());
  Input target = json();
};

int inspect(const Api& a, Frame& f, InspectArgs x) {
  return a.v3Inspect(x.context.p, x.context.n, x.file.p, x.file.n, f.outP(), f.outLenP());
}

int verify(const Api& a, Frame& f, InspectArgs x) {
  return a.v3Verify(x.context.p, x.context.n, x.file.p, x.file.n, x.target.p, x.target.n, f.outP(),
                    f.outLenP());
}

struct ReleaseArgs {
  Input context = json();
  const unsigned char* plan = in().handle.data();
  const unsigned char* recipient = in().handle.data();
};

int release(const Api& a, Frame& f, ReleaseArgs x) {
  // The three arguments between the recipient and the results are fixed at null, 0 and null, so no
  // row varies them. Plan and recipient point at the same well-formed handle text, which no
  // earlier call handed out.
  return a.v3Release(x.context.p, x.context.n, x.plan, x.recipient, nullptr, 0, nullptr, f.outP(),
                     f.outLenP());
}

struct WriterBeginArgs {
  Input context = json();
  Input metadata = json();
  const unsigned char* edit = in().handle.data();
  // No plaintext at all is the default and is well formed: it reaches the context check and fails
  // there with 2, whereas a null pointer with length 5 is refused with 1.
  Input plaintext = nullOf(0);
};

int writerBegin(const Api& a, Frame& f, WriterBeginArgs x) {
  return a.v3WriterBegin(x.context.p, x.context.n, x.metadata.p, x.metadata.n, x.edit,
                         x.plaintext.p, x.plaintext.n, f.outP(), f.outLenP());
}

struct WriterFinishArgs {
  Input context = json();
  const unsigned char* candidate = in().handle.data();
  const unsigned char* signature = in().signature.data();
};

int writerFinish(const Api& a, Frame& f, WriterFinishArgs x) {
  // The container goes to the first result pair and the target to the second, so all four output
  // slots matter for this export.
  return a.v3WriterFinish(x.context.p, x.context.n, x.candidate, x.signature, f.outP(), f.outLenP(),
                          f.out2P(), f.out2LenP());
}

int openPrepare(const Api& a, Frame& f, ProtocolArgs x) {
  return a.v3OpenPrepare(x.context.p, x.context.n, x.request.p, x.request.n, f.outP(), f.outLenP());
}

struct OpenArgs {
  Input context = json();
  const unsigned char* ticket = in().handle.data();
  Input file = sized(in().file, in().file.size());
};

int open(const Api& a, Frame& f, OpenArgs x) {
  // This export takes the plaintext pair before the JSON pair. Passing out2 first keeps JSON in
  // the first slot for every export, and the masks of the rows depend on that order.
  return a.v3Open(x.context.p, x.context.n, x.ticket, x.file.p, x.file.n, f.out2P(), f.out2LenP(),
                  f.outP(), f.outLenP());
}

// Turns a wrapper and one change into a row's call. Args is deduced from the wrapper's signature,
// so the change must take that wrapper's argument struct by reference. The defaults are built anew
// inside each call, which keeps a change from leaking into other rows and delays the use of in()
// until a test runs.
template <typename Args, typename Change>
std::function<int(const Api&, Frame&)> with(int (*fn)(const Api&, Frame&, Args), Change change) {
  return [fn, change](const Api& a, Frame& f) {
    Args args;
    change(args);
    return fn(a, f, args);
  };
}

// For rows that keep the default arguments: they vary only which outputs are null, or show how far
// a well-formed frame gets before its content is refused.
template <typename Args>
std::function<int(const Api&, Frame&)> plain(int (*fn)(const Api&, Frame&, Args)) {
  return [fn](const Api& a, Frame& f) { return fn(a, f, Args{}); };
}

// Holds the limit itself. The extra byte is added by over(), or written out as + 1 in the scr_json
// row.
const Len kJsonOver = SCR_JSON_MAX;

// Each row reads: name, outputs passed as null, expected code, outputs reset, call. In these rows
// 1 is an argument refused as such, 2 an unusable context, 3 an unknown session handle and 4 a
// recipient key of another suite. The differing masks pin the order of the library's checks, so
// moving a check before or after a reset there changes the rows here.
const FrameCase kFrameCases[] = {
    // scr_json: both result pointers must be present before either is written.
    {"JsonNullRequest", 0, 1, kOutPair,
     [](const Api& a, Frame& f) { return a.json(nullptr, 2, f.outP(), f.outLenP()); }},
    {"JsonEmptyRequest", 0, 1, kOutPair,
     [](const Api& a, Frame& f) { return a.json(in().json.data(), 0, f.outP(), f.outLenP()); }},
    {"JsonRequestOneOverLimit", 0, 1, kOutPair,
     [](const Api& a, Frame& f) {
       return a.json(in().tiny.data(), kJsonOver + 1, f.outP(), f.outLenP());
     }},
    {"JsonNullOutLeavesOutLen", kOut, 1, 0,
     [](const Api& a, Frame& f) { return a.json(json().p, json().n, f.outP(), f.outLenP()); }},
    {"JsonNullOutLenLeavesOut", kOutLen, 1, 0,
     [](const Api& a, Frame& f) { return a.json(json().p, json().n, f.outP(), f.outLenP()); }},
    {"JsonRequestWithoutOp", 0, 1, kOutPair,
     [](const Api& a, Frame& f) { return a.json(json().p, json().n, f.outP(), f.outLenP()); }},

    // scr_encrypt: capacities are checked before the buffers are zeroed.
    {"EncryptNullEnc", kEnc, 1, 0, plain(encrypt)},
    {"EncryptNullEncLen", kEncLen, 1, 0, plain(encrypt)},
    {"EncryptNullCt", kCt, 1, 0, plain(encrypt)},
    {"EncryptNullCtLen", kCtLen, 1, 0, plain(encrypt)},
    {"EncryptEncCapOneShort", 0, 1, kEncryptLens,
     with(encrypt, [](EncryptArgs& e) { e.encCap = SCR_ENCAPSULATION_LEN - 1; })},
    {"EncryptEncCapOneOver", 0, 1, kEncryptLens,
     with(encrypt, [](EncryptArgs& e) { e.encCap = SCR_ENCAPSULATION_LEN + 1; })},
    {"EncryptCtCapOneShort", 0, 1, kEncryptLens,
     with(encrypt, [](EncryptArgs& e) { e.ctCap = e.plain.n + 15; })},
    {"EncryptCtCapOverLimit", 0, 1, kEncryptLens,
     with(encrypt, [](EncryptArgs& e) { e.ctCap = SCR_ENCRYPT_CT_MAX + 1; })},
    {"EncryptEmptyPlain", 0, 1, kEncryptLens,
     with(encrypt,
          [](EncryptArgs& e) {
            // The capacity follows the plaintext down to 0 + 16, so it is exact and the refusal
            // can come only from the empty plaintext.
            e.plain.n = 0;
            e.ctCap = 16;
          })},
    {"EncryptPlainOverLimit", 0, 1, kEncryptLens,
     with(encrypt,
          [](EncryptArgs& e) {
            // The capacity is raised to its largest accepted value, as the default 116 would be
            // too small for this length and the call would be refused for that instead.
            e.plain = over(SCR_ENCRYPT_PLAIN_MAX);
            e.ctCap = SCR_ENCRYPT_CT_MAX;
          })},
    {"EncryptNullRecipient", 0, 1, kEncryptAll,
     with(encrypt, [](EncryptArgs& e) { e.recipient = nullOf(SCR_HYBRID_PUBLIC_LEN); })},
    {"EncryptEmptyRecipient", 0, 1, kEncryptAll,
     with(encrypt, [](EncryptArgs& e) { e.recipient.n = 0; })},
    {"EncryptRecipientOneOver", 0, 1, kEncryptAll,
     with(encrypt, [](EncryptArgs& e) { e.recipient.n = SCR_HYBRID_PUBLIC_LEN + 1; })},
    {"EncryptNullInfo", 0, 1, kEncryptAll,
     with(encrypt, [](EncryptArgs& e) { e.info = nullOf(2); })},
    {"EncryptInfoOverLimit", 0, 1, kEncryptAll,
     with(encrypt, [](EncryptArgs& e) { e.info = over(kJsonOver); })},
    {"EncryptNullAad", 0, 1, kEncryptAll, with(encrypt, [](EncryptArgs& e) { e.aad = nullOf(2); })},
    {"EncryptAadOverLimit", 0, 1, kEncryptAll,
     with(encrypt, [](EncryptArgs& e) { e.aad = over(kJsonOver); })},
    {"EncryptNullPlain", 0, 1, kEncryptAll,
     with(encrypt, [](EncryptArgs& e) { e.plain = nullOf(100); })},
    // The frame accepts the largest sizes; the junk recipient is then refused as another suite.
    {"EncryptLargestFrameIsAccepted", 0, 4, kEncryptAll,
     with(encrypt,
          [](EncryptArgs& e) {
            // The plaintext buffer really holds this many bytes, since an accepted length may be
            // read. Afterwards SCR_ENCRYPT_CT_MAX bytes of ct must be 0 and the single byte behind
            // them still 0xAA.
            e.plain.n = SCR_ENCRYPT_PLAIN_MAX;
            e.ctCap = SCR_ENCRYPT_CT_MAX;
          })},
    {"EncryptJunkRecipient", 0, 4, kEncryptAll, plain(encrypt)},

    // scr_kem_keygen: the seed is zeroed before the capacity is checked, the key after.
    {"KeygenNullSeed", kSeed, 1, 0, plain(keygen)},
    {"KeygenNullPublic", kPublic, 1, 0, plain(keygen)},
    {"KeygenNullPublicLen", kPublicLen, 1, 0, plain(keygen)},
    {"KeygenPublicCapOneShort", 0, 1, kPublicLen | kSeed,
     with(keygen, [](KeygenArgs& k) { k.publicCap = SCR_HYBRID_PUBLIC_LEN - 1; })},
    {"KeygenPublicCapOneOver", 0, 1, kPublicLen | kSeed,
     with(keygen, [](KeygenArgs& k) { k.publicCap = SCR_HYBRID_PUBLIC_LEN + 1; })},
    {"KeygenNullPoint", 0, 1, kPublicLen | kSeed | kPublic,
     with(keygen, [](KeygenArgs& k) { k.point = nullptr; })},
    {"KeygenJunkPoint", 0, 1, kPublicLen | kSeed | kPublic, plain(keygen)},

    // scr_session_open
    {"SessionNullDek", kDek, 1, 0, plain(sessionOpen)},
    {"SessionNullHandle", 0, 1, kDek,
     with(sessionOpen, [](SessionArgs& s) { s.handle = nullptr; })},
    {"SessionNullRequestHash", 0, 1, kDek,
     with(sessionOpen, [](SessionArgs& s) { s.requestHash = nullptr; })},
    {"SessionNullEnc", 0, 1, kDek, with(sessionOpen, [](SessionArgs& s) { s.enc = nullOf(1153); })},
    {"SessionEmptyEnc", 0, 1, kDek, with(sessionOpen, [](SessionArgs& s) { s.enc.n = 0; })},
    {"SessionEncOneOver", 0, 1, kDek,
     with(sessionOpen, [](SessionArgs& s) { s.enc.n = SCR_ENCAPSULATION_LEN + 1; })},
    {"SessionNullCt", 0, 1, kDek, with(sessionOpen, [](SessionArgs& s) { s.ct = nullOf(48); })},
    {"SessionEmptyCt", 0, 1, kDek, with(sessionOpen, [](SessionArgs& s) { s.ct.n = 0; })},
    {"SessionCtOneOver", 0, 1, kDek,
     with(sessionOpen, [](SessionArgs& s) { s.ct.n = SCR_SESSION_CT_MAX + 1; })},
    {"SessionNullInfo", 0, 1, kDek, with(sessionOpen, [](SessionArgs& s) { s.info = nullOf(2); })},
    {"SessionInfoOverLimit", 0, 1, kDek,
     with(sessionOpen, [](SessionArgs& s) { s.info = over(kJsonOver); })},
    {"SessionNullAad", 0, 1, kDek, with(sessionOpen, [](SessionArgs& s) { s.aad = nullOf(2); })},
    {"SessionAadOverLimit", 0, 1, kDek,
     with(sessionOpen, [](SessionArgs& s) { s.aad = over(kJsonOver); })},
    {"SessionUnknownHandle", 0, 3, kDek, plain(sessionOpen)},

    // scr_ceremony_abort_verify: every non-null result pointer is cleared, even beside a null one.
    {"AbortNullOut", kOut, 1, kOutLen, plain(abortVerify)},
    {"AbortNullOutLen", kOutLen, 1, kOut, plain(abortVerify)},
    {"AbortNullContext", 0, 1, kOutPair,
     with(abortVerify, [](AbortArgs& x) { x.context = nullOf(2); })},
    {"AbortEmptyContext", 0, 1, kOutPair, with(abortVerify, [](AbortArgs& x) { x.context.n = 0; })},
    {"AbortContextOverLimit", 0, 1, kOutPair,
     with(abortVerify, [](AbortArgs& x) { x.context = over(kJsonOver); })},
    {"AbortNullExpected", 0, 1, kOutPair,
     with(abortVerify, [](AbortArgs& x) { x.expected = nullOf(2); })},
    {"AbortExpectedOverLimit", 0, 1, kOutPair,
     with(abortVerify, [](AbortArgs& x) { x.expected = over(kJsonOver); })},
    {"AbortEmptyReceipt", 0, 1, kOutPair, with(abortVerify, [](AbortArgs& x) { x.receipt.n = 0; })},
    {"AbortReceiptOverLimit", 0, 1, kOutPair,
     with(abortVerify, [](AbortArgs& x) { x.receipt = over(kJsonOver); })},
    {"AbortJunkContext", 0, kAnyFailure, kOutPair, plain(abortVerify)},

    // scr_protocol_verify
    {"ProtocolNullOut", kOut, 1, kOutLen, plain(protocolVerify)},
    {"ProtocolNullOutLen", kOutLen, 1, kOut, plain(protocolVerify)},
    {"ProtocolNullContext", 0, 1, kOutPair,
     with(protocolVerify, [](ProtocolArgs& x) { x.context = nullOf(2); })},
    {"ProtocolContextOverLimit", 0, 1, kOutPair,
     with(protocolVerify, [](ProtocolArgs& x) { x.context = over(kJsonOver); })},
    {"ProtocolEmptyRequest", 0, 1, kOutPair,
     with(protocolVerify, [](ProtocolArgs& x) { x.request.n = 0; })},
    {"ProtocolRequestOverLimit", 0, 1, kOutPair,
     with(protocolVerify, [](ProtocolArgs& x) { x.request = over(kJsonOver); })},
    {"ProtocolJunkContext", 0, kAnyFailure, kOutPair, plain(protocolVerify)},

    // scr_v3_inspect and scr_v3_verify
    {"InspectNullOut", kOut, 1, kOutLen, plain(inspect)},
    {"InspectNullOutLen", kOutLen, 1, kOut, plain(inspect)},
    {"InspectEmptyContext", 0, 1, kOutPair, with(inspect, [](InspectArgs& x) { x.context.n = 0; })},
    {"InspectContextOverLimit", 0, 1, kOutPair,
     with(inspect, [](InspectArgs& x) { x.context = over(kJsonOver); })},
    {"InspectNullFile", 0, 1, kOutPair, with(inspect, [](InspectArgs& x) { x.file = nullOf(64); })},
    {"InspectEmptyFile", 0, 1, kOutPair, with(inspect, [](InspectArgs& x) { x.file.n = 0; })},
    {"InspectFileOverLimit", 0, 1, kOutPair,
     with(inspect, [](InspectArgs& x) { x.file = over(SCR_CONTAINER_MAX); })},
    {"InspectJunkFile", 0, kAnyFailure, kOutPair, plain(inspect)},
    {"VerifyNullOut", kOut, 1, kOutLen, plain(verify)},
    {"VerifyNullOutLen", kOutLen, 1, kOut, plain(verify)},
    {"VerifyNullContext", 0, 1, kOutPair,
     with(verify, [](InspectArgs& x) { x.context = nullOf(2); })},
    {"VerifyEmptyTarget", 0, 1, kOutPair, with(verify, [](InspectArgs& x) { x.target.n = 0; })},
    {"VerifyTargetOverLimit", 0, 1, kOutPair,
     with(verify, [](InspectArgs& x) { x.target = over(kJsonOver); })},
    {"VerifyNullFile", 0, 1, kOutPair, with(verify, [](InspectArgs& x) { x.file = nullOf(64); })},
    {"VerifyFileOverLimit", 0, 1, kOutPair,
     with(verify, [](InspectArgs& x) { x.file = over(SCR_CONTAINER_MAX); })},
    {"VerifyJunkFile", 0, kAnyFailure, kOutPair, plain(verify)},

    // scr_v3_release
    {"ReleaseNullPlan", 0, 1, kOutPair, with(release, [](ReleaseArgs& x) { x.plan = nullptr; })},
    {"ReleaseNullRecipient", 0, 1, kOutPair,
     with(release, [](ReleaseArgs& x) { x.recipient = nullptr; })},
    {"ReleaseNullOut", kOut, 1, kOutLen, plain(release)},
    {"ReleaseNullOutLen", kOutLen, 1, kOut, plain(release)},
    {"ReleaseNullContext", 0, 1, kOutPair,
     with(release, [](ReleaseArgs& x) { x.context = nullOf(2); })},
    {"ReleaseEmptyContext", 0, 1, kOutPair, with(release, [](ReleaseArgs& x) { x.context.n = 0; })},
    {"ReleaseContextOverLimit", 0, 1, kOutPair,
     with(release, [](ReleaseArgs& x) { x.context = over(kJsonOver); })},
    {"ReleaseUnknownHandles", 0, kAnyFailure, kOutPair, plain(release)},

    // scr_v3_writer_begin: a context that is not a protocol context record is a failure of 2.
    {"WriterBeginNullOut", kOut, 1, kOutLen, plain(writerBegin)},
    {"WriterBeginNullOutLen", kOutLen, 1, kOut, plain(writerBegin)},
    {"WriterBeginPlaintextOneOverLimit", 0, 1, kOutPair,
     with(writerBegin, [](WriterBeginArgs& x) { x.plaintext = over(SCR_PLAINTEXT_MAX); })},
    {"WriterBeginLengthWithoutPlaintext", 0, 1, kOutPair,
     with(writerBegin, [](WriterBeginArgs& x) { x.plaintext = nullOf(5); })},
    {"WriterBeginNullContext", 0, 1, kOutPair,
     with(writerBegin, [](WriterBeginArgs& x) { x.context = nullOf(2); })},
    {"WriterBeginEmptyContext", 0, 1, kOutPair,
     with(writerBegin, [](WriterBeginArgs& x) { x.context.n = 0; })},
    {"WriterBeginContextOverLimit", 0, 1, kOutPair,
     with(writerBegin, [](WriterBeginArgs& x) { x.context = over(kJsonOver); })},
    {"WriterBeginEmptyPlaintextWithoutPointer", 0, 2, kOutPair, plain(writerBegin)},
    {"WriterBeginContextBeforeMetadata", 0, 2, kOutPair,
     with(writerBegin, [](WriterBeginArgs& x) { x.metadata = nullOf(2); })},
    {"WriterBeginWithoutEdit", 0, 2, kOutPair,
     with(writerBegin, [](WriterBeginArgs& x) { x.edit = nullptr; })},

    // scr_v3_writer_finish
    {"WriterFinishNullCandidate", 0, 1, kBothPairs,
     with(writerFinish, [](WriterFinishArgs& x) { x.candidate = nullptr; })},
    {"WriterFinishNullOut", kOut, 1, kOutLen | kOut2 | kOut2Len, plain(writerFinish)},
    {"WriterFinishNullOutLen", kOutLen, 1, kOut | kOut2 | kOut2Len, plain(writerFinish)},
    {"WriterFinishNullTarget", kOut2, 1, kOutPair | kOut2Len, plain(writerFinish)},
    {"WriterFinishNullTargetLen", kOut2Len, 1, kOutPair | kOut2, plain(writerFinish)},
    {"WriterFinishEmptyContext", 0, 1, kBothPairs,
     with(writerFinish, [](WriterFinishArgs& x) { x.context.n = 0; })},
    {"WriterFinishContextOverLimit", 0, 1, kBothPairs,
     with(writerFinish, [](WriterFinishArgs& x) { x.context = over(kJsonOver); })},
    {"WriterFinishJunkContext", 0, 2, kBothPairs, plain(writerFinish)},
    {"WriterFinishContextBeforeSignature", 0, 2, kBothPairs,
     with(writerFinish, [](WriterFinishArgs& x) { x.signature = nullptr; })},

    // scr_v3_open_prepare: the request is checked before the result pointers.
    {"OpenPrepareNullRequestBeforeOut", kOut, 1, kOutLen,
     with(openPrepare, [](ProtocolArgs& x) { x.request = nullOf(2); })},
    {"OpenPrepareEmptyRequest", 0, 1, kOutPair,
     with(openPrepare, [](ProtocolArgs& x) { x.request.n = 0; })},
    {"OpenPrepareRequestOverLimit", 0, 1, kOutPair,
     with(openPrepare, [](ProtocolArgs& x) { x.request = over(kJsonOver); })},
    {"OpenPrepareNullOut", kOut, 1, kOutLen, plain(openPrepare)},
    {"OpenPrepareNullOutLen", kOutLen, 1, kOut, plain(openPrepare)},
    {"OpenPrepareEmptyContext", 0, 1, kOutPair,
     with(openPrepare, [](ProtocolArgs& x) { x.context.n = 0; })},
    {"OpenPrepareContextOverLimit", 0, 1, kOutPair,
     with(openPrepare, [](ProtocolArgs& x) { x.context = over(kJsonOver); })},
    {"OpenPrepareJunkContext", 0, 2, kOutPair, plain(openPrepare)},

    // scr_v3_open: plaintext in the second slot, JSON in the first.
    {"OpenNullTicket", 0, 1, kBothPairs, with(open, [](OpenArgs& x) { x.ticket = nullptr; })},
    {"OpenNullPlain", kOut2, 1, kOutPair | kOut2Len, plain(open)},
    {"OpenNullPlainLen", kOut2Len, 1, kOutPair | kOut2, plain(open)},
    {"OpenNullOut", kOut, 1, kOutLen | kOut2 | kOut2Len, plain(open)},
    {"OpenNullOutLen", kOutLen, 1, kOut | kOut2 | kOut2Len, plain(open)},
    {"OpenNullFile", 0, 1, kBothPairs, with(open, [](OpenArgs& x) { x.file = nullOf(64); })},
    {"OpenEmptyFile", 0, 1, kBothPairs, with(open, [](OpenArgs& x) { x.file.n = 0; })},
    {"OpenFileOverLimit", 0, 1, kBothPairs,
     with(open, [](OpenArgs& x) { x.file = over(SCR_CONTAINER_MAX); })},
    {"OpenEmptyContext", 0, 1, kBothPairs, with(open, [](OpenArgs& x) { x.context.n = 0; })},
    {"OpenContextOverLimit", 0, 1, kBothPairs,
     with(open, [](OpenArgs& x) { x.context = over(kJsonOver); })},
    {"OpenJunkContext", 0, 2, kBothPairs, plain(open)},
};

// Holds no state: each row gets its own Frame in the test body, and only the loaded library is
// shared between rows.
class CFrame : public ::testing::TestWithParam<FrameCase> {};

// No row expects success, so a result pointer must end up null or untouched and the test never
// calls a free function. Successful calls are covered by the separate tests further down.
TEST_P(CFrame, RefusesAndLeavesNothingToFree) {
  const Api& a = api();
  ASSERT_TRUE(a.complete) << "libqela_scr.so not loaded from " << QELA_BIN_DIR;
  Frame f;
  // Copied before the call because the wrappers ask the frame which output addresses to hand over.
  f.nulls = GetParam().nulls;
  const int rc = GetParam().call(a, f);
  if (GetParam().expected == kAnyFailure) {
    // Used where a row does not fix which check refuses the junk: the code may be any of the four,
    // but a success or a code outside the range fails. The outputs are still checked exactly.
    EXPECT_GE(rc, 1);
    EXPECT_LE(rc, 4);
  } else {
    EXPECT_EQ(rc, GetParam().expected);
  }
  checkFrame(f, GetParam().cleared);
}

// The row name becomes part of the test name, so it has to be unique and consist of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Exports, CFrame, ::testing::ValuesIn(kFrameCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Takes the length from the library and does not look for a terminator, so a result need not end
// in a zero byte.
std::string textOf(const unsigned char* p, Len n) {
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

TEST(CFrameJson, ReturnsTheResultInALibraryBuffer) {
  const Api& a = api();
  ASSERT_TRUE(a.complete);
  // The members are deliberately given as b before a, so the expected answer also depends on how
  // the canonical form orders them.
  const std::string request = "{\"op\":\"canonical\",\"value\":{\"b\":1,\"a\":2}}";
  unsigned char* out = kPoison;
  Len outLen = kUntouchedLen;
  ASSERT_EQ(
      a.json(reinterpret_cast<const unsigned char*>(request.data()), request.size(), &out, &outLen),
      0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(textOf(out, outLen), "{\"bytes\":\"eyJhIjoyLCJiIjoxfQ\"}");
  // The length goes back together with the pointer, because scr_free is told by its caller how
  // large the buffer is.
  a.free(out, outLen);
}

TEST(CFrameJson, AcceptsARequestOfExactlyTheLimit) {
  const Api& a = api();
  ASSERT_TRUE(a.complete);
  const std::string head = "{\"op\":\"canonical\",\"value\":\"";
  const std::string tail = "\"}";
  // The filler makes up the rest: head has 27 characters and tail 2, so SCR_JSON_MAX - 29 letters
  // bring the request to the limit. The assertion below guards this sum if head or tail is edited.
  const std::string request =
      head + std::string(SCR_JSON_MAX - head.size() - tail.size(), 'v') + tail;
  ASSERT_EQ(request.size(), SCR_JSON_MAX);
  unsigned char* out = nullptr;
  Len outLen = 0;
  ASSERT_EQ(
      a.json(reinterpret_cast<const unsigned char*>(request.data()), request.size(), &out, &outLen),
      0);
  EXPECT_GT(outLen, SCR_JSON_MAX);  // base64url of a 65510-byte canonical text
  // scr_free is expected to write nothing through a length above this limit, so a longer result
  // would be released without being wiped.
  EXPECT_LE(outLen, SCR_FREE_WIPE_MAX);
  a.free(out, outLen);
}

// A hybrid key made through the C interface around a fixed valid point (the P-256 generator).
Bytes generatorPoint() {
  static const char* const kHex =
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  Bytes out;
  // Takes two hex digits per step, so the text must have an even number of them. Its 130 digits
  // give 65 bytes: the 0x04 of an uncompressed point, then 32 bytes each for x and y.
  for (const char* p = kHex; *p != 0; p += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return out;
}

TEST(CFrameHybrid, KeygenThenEncryptIntoACiphertextBufferOfExactlyPlainPlus16) {
  const Api& a = api();
  ASSERT_TRUE(a.complete);
  Bytes seed(SCR_KEM_SEED_LEN, kFill);
  Bytes publicKey(SCR_HYBRID_PUBLIC_LEN, kFill);
  Len publicLen = kUntouchedLen;
  // The temporary vector from generatorPoint() lives until the end of the full expression, so its
  // data outlasts the call. The capacity must equal SCR_HYBRID_PUBLIC_LEN exactly; the rows above
  // show one byte less or more being refused.
  ASSERT_EQ(a.kemKeygen(generatorPoint().data(), seed.data(), publicKey.data(),
                        SCR_HYBRID_PUBLIC_LEN, &publicLen),
            0);
  ASSERT_EQ(publicLen, SCR_HYBRID_PUBLIC_LEN);
  EXPECT_EQ(publicKey[0], 0x00);
  EXPECT_EQ(publicKey[1], 0x50);
  // The last 65 bytes of the hybrid key are the caller's point, unchanged.
  EXPECT_TRUE(std::equal(publicKey.end() - 65, publicKey.end(), generatorPoint().begin()));

  const Bytes plainText(100, 'p');
  Bytes enc(SCR_ENCAPSULATION_LEN, kFill);
  // 116 bytes for 100 of plaintext, the smallest capacity that works: the table shows 115 being
  // refused.
  Bytes ct(plainText.size() + 16, kFill);
  Len encLen = kUntouchedLen;
  Len ctLen = kUntouchedLen;
  ASSERT_EQ(a.encrypt(publicKey.data(), publicKey.size(), in().json.data(), 2, in().json.data(), 2,
                      plainText.data(), plainText.size(), enc.data(), enc.size(), &encLen,
                      ct.data(), ct.size(), &ctLen),
            0);
  EXPECT_EQ(encLen, SCR_ENCAPSULATION_LEN);
  EXPECT_EQ(ctLen, plainText.size() + 16);
  // Shows only that the buffer was written. That the ciphertext can be opened again is left to the
  // session test.
  EXPECT_FALSE(allAre(ct, 0, ct.size(), kFill));
}

// Runs one scr_json request and returns the answer as a string, with the result code in rc. The
// text is copied before the library's buffer is released. After a failure out is null, the text is
// empty, and the release gets a null pointer, which the last test covers.
std::string jsonCall(const Api& a, const std::string& request, int* rc) {
  unsigned char* out = nullptr;
  Len outLen = 0;
  *rc =
      a.json(reinterpret_cast<const unsigned char*>(request.data()), request.size(), &out, &outLen);
  std::string text = out != nullptr ? textOf(out, outLen) : std::string();
  a.free(out, outLen);
  return text;
}

// A plain text search, not a parser: it finds the first "key":" and returns what stands before the
// next quote, so it suits only string values without escapes. For {"handle":"ab"} the prefix is 10
// characters at position 1, the value starts at 11 and ab is returned. An absent key gives an
// empty string, which the size assertions of the caller then catch.
std::string member(const std::string& json, const std::string& key) {
  const std::string prefix = "\"" + key + "\":\"";
  const auto at = json.find(prefix);
  if (at == std::string::npos) return {};
  const auto from = at + prefix.size();
  return json.substr(from, json.find('"', from) - from);
}

Bytes unb64url(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  Bytes out;
  unsigned acc = 0;
  int bits = 0;
  for (const char c : text) {
    // The accumulator is never cleared. Bits shifted out at the top were already emitted, and the
    // mask below removes older ones that remain.
    acc = (acc << 6) | static_cast<unsigned>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// A whole requester round through the exports: a session, its binding, a key sealed to its epk,
// one opening, and a second that finds the session used up.
TEST(CFrameSession, OpensTheSealedKeyOnceThroughTheExports) {
  const Api& a = api();
  ASSERT_TRUE(a.complete);
  // Preset to a value no assertion accepts, so a call that did not set it could not pass for a
  // success.
  int rc = -1;
  const std::string made =
      jsonCall(a, "{\"op\":\"session_new\",\"account\":\"acct\",\"ttl_ms\":30000}", &rc);
  ASSERT_EQ(rc, 0);
  const std::string handle = member(made, "handle");
  const Bytes epk = unb64url(member(made, "epk"));
  // scr_session_open takes the handle and the request hash without lengths, so a shorter text here
  // would make it read past the end.
  ASSERT_EQ(handle.size(), SCR_HANDLE_LEN);
  ASSERT_EQ(epk.size(), SCR_HYBRID_PUBLIC_LEN);
  // 64 characters, bound to the session first and then given again at the opening; both calls must
  // use the same hash.
  const std::string hash(64, 'c');
  jsonCall(
      a,
      "{\"op\":\"session_bind\",\"handle\":\"" + handle + "\",\"request_hash\":\"" + hash + "\"}",
      &rc);
  ASSERT_EQ(rc, 0);

  const Bytes dek(SCR_DEK_LEN, 0x3C);
  const Bytes info = {'i'};
  const Bytes aad = {'a'};
  Bytes enc(SCR_ENCAPSULATION_LEN);
  // Sized for the largest ciphertext a session accepts, which is more than needed. The openings
  // therefore pass ctLen, the length actually written, and not ct.size().
  Bytes ct(SCR_SESSION_CT_MAX);
  Len encLen = 0;
  Len ctLen = 0;
  ASSERT_EQ(a.encrypt(epk.data(), epk.size(), info.data(), 1, aad.data(), 1, dek.data(), dek.size(),
                      enc.data(), enc.size(), &encLen, ct.data(), ct.size(), &ctLen),
            0);
  // These point into the two strings, which must stay unchanged until the last opening.
  const auto* h = reinterpret_cast<const unsigned char*>(handle.data());
  const auto* rh = reinterpret_cast<const unsigned char*>(hash.data());
  Bytes out(SCR_DEK_LEN, kFill);
  ASSERT_EQ(a.sessionOpen(h, rh, enc.data(), encLen, ct.data(), ctLen, info.data(), 1, aad.data(),
                          1, out.data()),
            0);
  EXPECT_EQ(out, dek);
  // The arguments are identical to the successful call, so the 3 can come only from the session
  // having been used up.
  EXPECT_EQ(a.sessionOpen(h, rh, enc.data(), encLen, ct.data(), ctLen, info.data(), 1, aad.data(),
                          1, out.data()),
            3);
  // out still held the opened key from the first call, so zeros here show that the refused call
  // cleared it and left no earlier key behind.
  EXPECT_TRUE(allAre(out, 0, out.size(), 0));
}

// Under AddressSanitizer a wipe of more than the 16 bytes allocated would be reported here.
TEST(CFrameFree, WritesNothingThroughALengthItCannotHaveHandedOut) {
  const Api& a = api();
  ASSERT_TRUE(a.complete);
  // A null pointer with a non-zero length must be a no-op in both free functions, not a wipe at
  // address 0.
  a.free(nullptr, 16);
  a.v3BytesFree(nullptr, 16);
  // The remaining blocks come from malloc, so these calls rely on the library releasing through
  // the same allocator. With length 0 there is nothing to wipe.
  a.free(static_cast<unsigned char*>(std::malloc(16)), 0);
  // The length is one above what scr_free wipes and the block has only 16 bytes, so the function
  // has to decide from the length alone, before writing.
  a.free(static_cast<unsigned char*>(std::malloc(16)), SCR_FREE_WIPE_MAX + 1);
  // The limit differs between the two functions: this one is bounded by the container size and not
  // by SCR_FREE_WIPE_MAX.
  a.v3BytesFree(static_cast<unsigned char*>(std::malloc(16)), SCR_CONTAINER_MAX + 1);
  // A true length: the wipe may cover all 16 bytes and must stop there.
  a.free(static_cast<unsigned char*>(std::malloc(16)), 16);
  a.v3BytesFree(static_cast<unsigned char*>(std::malloc(16)), 16);
  a.v3BytesFree(static_cast<unsigned char*>(std::malloc(1)), 0);
}

}  // namespace
