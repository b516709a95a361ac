// The reference of a long message whose segments this process numbers
// itself.  A segment file is named from its recipient and reference
// ("SAR-<prefix><recipient>-<%x ref>-<total>-<segment>.<ext>", see
// CreateSarQueueFile), and a file of that name replaces a waiting one: right
// for a segment sent again, wrong for a new message whose reference came
// round from a one-byte counter while an older message to the same
// recipient still waits.  A producer that picks the reference itself
// therefore takes one no waiting message to that recipient holds:
//
//   SarReference held;
//   if (!ChooseSarReference(dir, recipient, NextMessageReference(), held))
//     refuse the message: 256 of its recipient's messages wait in `dir`
//   ... the segments as CreateSarQueueFile(name, dir, recipient,
//       held.reference, total, n, ext, file), each committed ...
//   // `held` lets go of the reference when it goes out of scope
//
// While a SarReference is held, no other thread of the process is handed
// the same reference for that directory and recipient, so two producers
// that list the directory before either commits still differ.  Segments
// whose reference comes from outside (a client's own header, an SMSC's
// segments) keep the replacing behaviour and do not come here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The references a one-byte concatenation header can carry, and a two-byte
// one (segment names spell either as "%x", so both share one name space).
inline constexpr uint32_t kSarReferenceCount = 256;
inline constexpr uint32_t kSarReference16Count = 65536;

// How a chooser learns what waits in a directory.
enum class SarListing {
  // The directory is listed for every choice: other processes write
  // segments of their own into it.
  kEveryChoice,
  // This process alone writes self-numbered segments into the directory
  // (the relay's notification queues): one listing serves every choice for
  // up to a second, every reference handed out in that time counted with
  // it, so a burst of recipients costs one listing, not one each.  A
  // reference sent and deleted meanwhile only looks taken a little longer.
  kSoleProducer,
};

// A reference held for one message; move-only, let go of on destruction.
struct SarReference {
  SarReference() = default;
  ~SarReference();
  SarReference(SarReference&& other) noexcept;
  SarReference& operator=(SarReference&& other) noexcept;
  SarReference(const SarReference&) = delete;
  SarReference& operator=(const SarReference&) = delete;

  uint32_t reference = 0;  // below kSarReferenceCount once chosen

 private:
  friend int ChooseSarReference(const std::function<std::string(uint32_t)>&, const char*, uint32_t,
                                SarReference&, uint32_t, SarListing);
  void Release();
  std::string key_;  // what the process-wide table holds; empty when nothing
};

// Chooses the first reference from `start` on (wrapping below `count`:
// kSarReferenceCount for a one-byte header, kSarReference16Count for a
// two-byte one) that no segment file of `recipient` in `dir` carries and no
// other SarReference of this process holds for them, from one listing of
// `dir` (names matched ignoring case, as the walkers see them).  A missing
// directory holds none.  Result 1 with `out` holding it, or 0 with `out`
// empty when every reference is taken.
int ChooseSarReference(const std::string& dir, const char* recipient, uint32_t start,
                       SarReference& out, uint32_t count = kSarReferenceCount,
                       SarListing listing = SarListing::kEveryChoice);
// The same where the directory depends on the reference (a producer that
// spreads a full queue over buckets by reference): `dirOf` names the
// directory of each candidate, and each distinct directory is listed once in
// a row of candidates that share it.
int ChooseSarReference(const std::function<std::string(uint32_t)>& dirOf, const char* recipient,
                       uint32_t start, SarReference& out, uint32_t count = kSarReferenceCount,
                       SarListing listing = SarListing::kEveryChoice);
