/*
 * Checks the state codec in both directions: encodeState output is decoded again and compared, and
 * plaintexts assembled field by field are handed to decodeState. The first three tests start from
 * ScrState values, and compare bytes or decoded states with what the kit's stateBytes gives for
 * versions 1 to 3. The last test starts from Layout, a small writer that can put down values a
 * ScrState would not normally hold, and expects acceptance or refusal from one table row at a
 * time. Layout repeats the reader's field order by hand, so a change to the format has to be made
 * there too.
 */
#include "qela/host/state/scr_state_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qela/hex.h"
#include "scr_state_test_kit.h"

namespace qela::host {
namespace {

using namespace testkit;

// Mismatches print as hex.
std::string hex(std::span<const std::uint8_t> b) { return toHex(b); }

// Copies the bytes out because b, and the span into it, end with this function.
Bytes encoded(const ScrState& s) {
  SecretBytes b = encodeState(s);
  return Bytes(b.span().begin(), b.span().end());
}

// Fills as many parts of the state as may stand together. A frozen ceremony is left out, since the
// decoder refuses one beside a pending request.
ScrState fullState() {
  ScrState s;
  StoredPairing a = storedPairing("acct-A", 0x10);
  a.lockdownEpoch = 3;
  a.locked = true;
  // Deliberately out of byte order (01, fe, 7f), so the write test can tell sorted output from
  // insertion order.
  a.consumedNonceHashes = {filled(0x01), filled(0xfe), filled(0x7f)};
  s.pairings.emplace("acct-A", a);
  s.pairings.emplace("acct-B_2", storedPairing("acct-B_2", 0x20));
  // The request is built from the stored record of the same account, so that pairing has to be in
  // the map first; at() throws when it is not.
  s.pendingFileRequest = samplePending("acct-B_2", s.pairings.at("acct-B_2").record);
  return s;
}

TEST(ScrStateCodecTest, EveryRecordSurvivesARoundTrip) {
  struct Case {
    const char* what;
    std::function<ScrState()> make;
  };
  const Case cases[] = {
      {"empty", [] { return ScrState{}; }},
      {"pairings with consumed hashes, lock flags and a pending request", fullState},
      {"eight pairings, prefix-ordered account references",
       [] {
         // Eight is the largest count expected to pass, as the refusal table rejects 9. The
         // references mix cases, digits, '-' and '_', and "a", "aa", "aab" are prefixes of one
         // another.
         ScrState s;
         for (const char* ref : {"a", "aa", "aab", "B", "b-", "Z_", "0", "9z"}) {
           s.pairings.emplace(ref, storedPairing(ref, 0x30));
         }
         return s;
       }},
      {"a frozen ceremony before its audit",
       [] {
         ScrState s;
         s.pairings.emplace("paired", storedPairing("paired", 1));
         s.frozenCeremony = sampleFrozen("new-one", false);
         return s;
       }},
      {"a frozen ceremony with its audit prepared",
       [] {
         ScrState s;
         // No pairing is present here: a frozen ceremony does not need an entry for its account,
         // unlike a pending request.
         s.frozenCeremony = sampleFrozen("new-one", true);
         return s;
       }},
      {"a record without a pin, as a version-1 file leaves it",
       [] {
         ScrState s;
         StoredPairing p = storedPairing("old", 2);
         p.record.pinJson.clear();
         s.pairings.emplace("old", p);
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScrState state = c.make();
    const Bytes bytes = encoded(state);
    const std::optional<ScrState> back = decodeState(bytes);
    // Stops the test before an empty optional is dereferenced, so the cases after a failed decode
    // do not run.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, state);
  }
}

TEST(ScrStateCodecTest, WritesVersionThreeByteForByte) {
  ScrState state = fullState();
  // Swaps the pending request for a frozen ceremony, because the two may not share one state.
  state.pendingFileRequest.reset();
  state.frozenCeremony = sampleFrozen("acct-C", true);
  const Bytes expected = stateBytes(3, state);
  EXPECT_EQ(hex(encoded(state)), hex(expected));

  // Consumed hashes go out in ascending byte order, whatever order they were added in.
  const Bytes32 low = filled(0x01);
  const Bytes written = encoded(state);
  // Offsets in the hex text stand for write order: a smaller find result means the hash was
  // written earlier, so 01, 7f, fe is expected.
  const std::string text = hex(written);
  EXPECT_LT(text.find(hex(low)), text.find(hex(filled(0x7f))));
  EXPECT_LT(text.find(hex(filled(0x7f))), text.find(hex(filled(0xfe))));
}

TEST(ScrStateCodecTest, ReadsVersionOneAndTwoFiles) {
  ScrState state = fullState();
  {
    SCOPED_TRACE("version 2: pins, no frozen block");
    const std::optional<ScrState> back = decodeState(stateBytes(2, state));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, state);
  }
  {
    SCOPED_TRACE("version 1: no pins, no frozen block");
    const std::optional<ScrState> back = decodeState(stateBytes(1, state));
    ASSERT_TRUE(back.has_value());
    // A version-1 file carries no pins, so the expected state is the same one with each pin
    // emptied; the other fields must survive.
    ScrState withoutPins = state;
    for (auto& [ref, p] : withoutPins.pairings) p.record.pinJson.clear();
    EXPECT_EQ(*back, withoutPins);
    // The next save writes version 3 with an empty pin field.
    const Bytes rewritten = encoded(*back);
    EXPECT_EQ(hex(rewritten), hex(stateBytes(3, withoutPins)));
  }
  {
    SCOPED_TRACE("a frozen block in a version-2 file is trailing data");
    ScrState frozen;
    frozen.frozenCeremony = sampleFrozen("acct", false);
    // An empty version-2 state is valid by itself, so the appended frozen block is what causes the
    // refusal.
    Bytes v2 = stateBytes(2, ScrState{});
    Plain tail;
    appendFrozen(tail, *frozen.frozenCeremony);
    v2.insert(v2.end(), tail.bytes().begin(), tail.bytes().end());
    EXPECT_FALSE(decodeState(v2).has_value());
  }
}

// Builds a version-3 plaintext of one entry (and optionally a pending or frozen block) whose
// fields a case changes, so each rule of the reader is broken on its own.
struct Layout {
  std::uint32_t version = 3;
  std::uint32_t count = 1;
  StoredPairing entry = storedPairing("acct", 0x10);
  // Writes the entry twice but leaves count alone; a case has to set count to 2 as well, or the
  // second copy is just trailing data.
  bool duplicateEntry = false;
  std::uint32_t lockedValue = 0;
  std::uint32_t consumedCount = 0;  // hashes written: filled(i + 1)
  bool duplicateHash = false;
  std::optional<PendingFileRequest> pending;
  std::optional<FrozenCeremony> frozen;
  bool trailingByte = false;
  bool truncate = false;

  // Writes the fields in the reader's order, then both optional blocks, and applies the byte-level
  // damage last.
  Bytes build() const {
    Plain p;
    p.u32(version).u32(count);
    for (int i = 0; i < (duplicateEntry ? 2 : 1); ++i) {
      const PairingRecord& r = entry.record;
      p.str(r.accountRef).bytes(r.certificateJson).fixed(r.certHash).u64(r.epoch);
      p.bytes(r.recoveryPolicyJson).fixed(r.recoveryPolicyHash).fixed(r.pcSignKeyHash);
      p.fixed(r.pcAgreeKeyHash).fixed(r.phoneSignKeyHash).fixed(r.phoneAgreeKeyHash);
      p.u64(r.auditSeq).fixed(r.auditHash).bytes(r.pinJson).u64(0).u32(lockedValue);
      p.u32(consumedCount);
      for (std::uint32_t h = 0; h < consumedCount; ++h) {
        Bytes32 v{};
        // The number goes into the first four bytes, low byte first: 100000 becomes a0 86 01 00,
        // so large counts still give distinct hashes. From 256 (00 01) on they are no longer in
        // ascending byte order, and the accepted 100000 case shows the reader must take them that
        // way.
        const std::uint32_t n = duplicateHash ? 1 : h + 1;
        for (int k = 0; k < 4; ++k)
          v[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (8 * k));
        p.fixed(v);
      }
    }
    if (pending) {
      appendPending(p, *pending);
    } else {
      // An absent block still takes up a zero u32.
      p.u32(0);
    }
    if (frozen) {
      appendFrozen(p, *frozen);
    } else {
      p.u32(0);
    }
    Bytes out = p.bytes();
    if (trailingByte) out.push_back(0);
    // With no frozen block this cuts the last byte of the closing zero u32, leaving three.
    if (truncate) out.pop_back();
    return out;
  }
};

TEST(ScrStateCodecTest, RefusesEveryBrokenRule) {
  struct Case {
    const char* what;
    std::function<void(Layout&)> change;
    // Refusal is the default, so a row has to opt in to acceptance. The accepted rows show that
    // the base layout is valid and pin the near side of limits, such as 100000 against 100001.
    bool accepted = false;
  };
  const auto pendingFor = [](Layout& l) { l.pending = samplePending("acct", l.entry.record); };
  const Case cases[] = {
      {"the layout as it stands", [](Layout&) {}, true},
      {"version 0", [](Layout& l) { l.version = 0; }},
      {"version 4", [](Layout& l) { l.version = 4; }},
      {"pairing count 9", [](Layout& l) { l.count = 9; }},
      {"account reference with a dot", [](Layout& l) { l.entry.record.accountRef = "a.b"; }},
      {"account reference of 101 characters",
       [](Layout& l) { l.entry.record.accountRef = std::string(101, 'a'); }},
      {"empty certificate", [](Layout& l) { l.entry.record.certificateJson.clear(); }},
      {"empty recovery policy", [](Layout& l) { l.entry.record.recoveryPolicyJson.clear(); }},
      {"epoch 0", [](Layout& l) { l.entry.record.epoch = 0; }},
      {"audit sequence 0", [](Layout& l) { l.entry.record.auditSeq = 0; }},
      {"locked 2", [](Layout& l) { l.lockedValue = 2; }},
      {"locked 1", [](Layout& l) { l.lockedValue = 1; }, true},
      {"an empty pin", [](Layout& l) { l.entry.record.pinJson.clear(); }, true},
      {"100000 consumed hashes", [](Layout& l) { l.consumedCount = 100000; }, true},
      {"100001 consumed hashes", [](Layout& l) { l.consumedCount = 100001; }},
      {"one consumed hash twice",
       [](Layout& l) {
         l.consumedCount = 2;
         l.duplicateHash = true;
       }},
      {"two entries for one account",
       [](Layout& l) {
         l.count = 2;
         l.duplicateEntry = true;
       }},
      {"one byte after the last block", [](Layout& l) { l.trailingByte = true; }},
      {"one byte short", [](Layout& l) { l.truncate = true; }},
      {"a pending request", pendingFor, true},
      {"a pending request for an account without an entry",
       [&](Layout& l) {
         // Built valid first, then only the account is changed, so the missing entry is the one
         // rule broken.
         pendingFor(l);
         l.pending->accountRef = "other";
       }},
      {"a pending request whose expiry differs from its deadline",
       [&](Layout& l) {
         pendingFor(l);
         l.pending->deadlineTicks += 1;
       }},
      {"a pending request 30000 ms long",
       [&](Layout& l) {
         pendingFor(l);
         l.pending->deadlineTicks = l.pending->expiresTicks = l.pending->reservedAtTicks + 30000;
       },
       true},
      {"a pending request 30001 ms long",
       [&](Layout& l) {
         pendingFor(l);
         // Deadline and expiry move together, so the equality rule holds and only the length is
         // tested: 30000 passes, 30001 does not.
         l.pending->deadlineTicks = l.pending->expiresTicks = l.pending->reservedAtTicks + 30001;
       }},
      {"a pending request that expires as it is reserved",
       [&](Layout& l) {
         pendingFor(l);
         l.pending->deadlineTicks = l.pending->expiresTicks = l.pending->reservedAtTicks;
       }},
      {"a pending request without a target",
       [&](Layout& l) {
         pendingFor(l);
         l.pending->targetJson.clear();
       }},
      {"a frozen ceremony", [](Layout& l) { l.frozen = sampleFrozen("new", false); }, true},
      {"a prepared frozen ceremony", [](Layout& l) { l.frozen = sampleFrozen("new", true); }, true},
      {"a frozen ceremony beside a pending request",
       [&](Layout& l) {
         pendingFor(l);
         l.frozen = sampleFrozen("new", false);
       }},
      // The lock ceremony of a pairing.
      {"a frozen ceremony for a paired account",
       [](Layout& l) { l.frozen = sampleFrozen("acct", false); }, true},
      {"an unprepared frozen ceremony with an audit sequence",
       [](Layout& l) {
         l.frozen = sampleFrozen("new", false);
         l.frozen->auditSeq = 1;
       }},
      {"an unprepared frozen ceremony with evidence",
       [](Layout& l) {
         l.frozen = sampleFrozen("new", false);
         l.frozen->evidenceJson = text("{}");
       }},
      {"a prepared frozen ceremony with a zero audit hash",
       [](Layout& l) {
         l.frozen = sampleFrozen("new", true);
         l.frozen->auditHash = Bytes32{};
       }},
      {"a prepared frozen ceremony without its audit entry",
       [](Layout& l) {
         l.frozen = sampleFrozen("new", true);
         l.frozen->auditEntryJson.clear();
       }},
      {"a frozen ceremony without ceremony text",
       [](Layout& l) {
         l.frozen = sampleFrozen("new", false);
         l.frozen->ceremonyJson.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh layout per case keeps one row's change out of the next.
    Layout layout;
    c.change(layout);
    EXPECT_EQ(decodeState(layout.build()).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace qela::host
