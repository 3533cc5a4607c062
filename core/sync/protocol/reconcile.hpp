// Range-based set reconciliation of two record sets by their 32-byte record digests: the first
// half of the record exchange on "skiv/sync/2" (sync2.hpp has the stream and the records).
//
// Digests are ordered bytewise. A range [lower, upper) of that order is named by its upper
// bound only: the ranges of one message follow each other from the all-zero digest up to the
// end of the space, each starting where the previous one ended. A bound is a prefix of 0 to 32
// bytes standing for that prefix followed by zeros, or the end of the space.
//
// A reconciliation message (the payload after the frame's kind byte, see sync2.hpp):
//
//   repeated until the payload ends, one entry per range, bounds strictly ascending, the last
//   one the end of the space:
//     1 byte    mode: 0 skip, 1 fingerprint, 2 digest list, 3 done
//     1 byte    bound length L, 0 to 32, or 255 for the end of the space
//     L bytes   the bound's prefix
//     fingerprint:  4 bytes  the sender's number of digests in the range (unsigned big-endian)
//                  16 bytes  the fingerprint of those digests
//     digest list:  4 bytes  n (unsigned big-endian, at most `kMaxDigestList`)
//                   n x 32   the sender's digests in the range, strictly ascending
//     done:         4 bytes  k, how many records the sender will send in the range
//                   4 bytes  n (at most `kMaxDigestList`)
//                   n x 32   the digests of the receiver's list that the sender lacks,
//                            strictly ascending
//
// Fingerprint of a set of digests: SHA-256 of (the sum of the digests, each read as a 256-bit
// little-endian number, modulo 2^256, as 32 bytes little-endian || the count as 8 bytes
// little-endian), its first 16 bytes.
//
// The two sides take turns, the dialler first. Each message answers every range of the one
// before it, range by range, with ranges that cover exactly that range:
//   skip             -> skip (nothing to do there);
//   fingerprint      -> skip when the own count and fingerprint are equal; else the own
//                       digests as a digest list when there are at most `kDigestListAt` of
//                       them; else the own digests split into `kBuckets` parts of nearly
//                       equal count, each a fingerprint;
//   digest list      -> done: the receiver now knows both sets in the range; it will send the
//                       records of its own digests missing from the list and names the listed
//                       digests it lacks, which the list's sender will send;
//   done             -> skip (it answers a digest list of the message before; its own needs
//                       no answer).
// Neighbouring skips are written as one. The dialler's first message is one range over the
// whole space: a digest list when it holds at most `kDigestListAt` digests, else a fingerprint.
// A message with no fingerprint and no digest list is the last one: it is not answered, and
// both sides go on to the records. An answer that would grow past `kMaxMessage` stops early:
// the rest of the space becomes one fingerprint of the own digests in it, which the next
// rounds take up again (done ranges in that rest still count).
//
// A reader refuses (the sync fails with `kReconcileInvalidText`): an unknown mode, a bound
// length over 32 other than 255, bounds that do not ascend strictly or a last range that does
// not end the space, a payload that ends inside an entry, a count n over `kMaxDigestList` (before
// anything is allocated), digests out of order or outside their range, a done range that does
// not answer a digest list of the previous own message exactly, or names a digest that list did
// not hold; a reconciliation longer than `kMaxRounds` messages or `kMaxReconcileBytes` received
// bytes. Memory stays the two digest sets, one message in and one message out, and the ranges
// on which the peer announced records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "vault/store.hpp"

namespace skiv::sync::protocol {

using Digest = vault::RecordDigest;

inline constexpr std::size_t kBuckets = 16;
inline constexpr std::size_t kDigestListAt = 32;
inline constexpr std::size_t kMaxDigestList = 256;
inline constexpr std::size_t kMaxRounds = 64;
inline constexpr std::size_t kMaxMessage = 16'777'215;  // a frame's body less its kind byte
inline constexpr std::uint64_t kMaxReconcileBytes = std::uint64_t{256} << 20;

inline constexpr std::uint8_t kModeSkip = 0;
inline constexpr std::uint8_t kModeFingerprint = 1;
inline constexpr std::uint8_t kModeList = 2;
inline constexpr std::uint8_t kModeDone = 3;
inline constexpr std::uint8_t kBoundEnd = 255;

inline constexpr const char* kReconcileInvalidText = "the sync reconciliation is not valid";
inline constexpr const char* kReconcileLongText = "the sync reconciliation did not end";

// An upper (or lower) bound of a range: a 32-byte value, or the end of the space.
struct Bound {
    Digest value{};
    bool end = false;
    auto operator<=>(const Bound&) const = default;
};

using Fingerprint = std::array<std::uint8_t, 16>;
Fingerprint fingerprint(std::span<const Digest> digests);

// The digest of a record as bytes.
Digest record_digest(const vault::Sealed& record);

// Where the peer announced records: a record it sends must lie in one of these ranges, and it
// sends no more than the sum of what it announced.
class RecordAdmission {
public:
    void announce(const Bound& lower, const Bound& upper, std::uint64_t count);
    // Sorts and joins the ranges; call once the reconciliation has ended.
    void seal();
    // True (and one fewer to come) when a record of `digest` may be taken.
    bool admit(const Digest& digest);
    std::uint64_t remaining() const { return remaining_; }

private:
    std::vector<std::pair<Bound, Bound>> ranges_;
    std::uint64_t remaining_ = 0;
};

// One side of a reconciliation over its sorted, unique digests.
class Reconciler {
public:
    // `max_message` is `kMaxMessage` but in tests of long reconciliations.
    explicit Reconciler(std::vector<Digest> own, std::size_t max_message = kMaxMessage)
        : own_(std::move(own)), max_message_(max_message) {}

    // The dialler's first message.
    std::string initiate();

    // Answers the peer's message: the reply, or nothing when the message was the last one.
    // Refuses a message that breaks the rules above.
    Result<std::optional<std::string>, DataError> respond(std::string_view message);

    // True once the last message was sent or received.
    bool finished() const { return finished_; }
    // After the end: the own digests the peer lacks, ascending, each once.
    std::vector<Digest> take_to_send();
    RecordAdmission& admission() { return admission_; }

private:
    struct SentList {
        Bound lower, upper;
        std::size_t begin = 0, end = 0;  // positions in `own_`
    };
    std::size_t position(const Bound& bound) const;

    std::vector<Digest> own_;
    std::size_t max_message_;
    std::vector<Digest> to_send_;
    std::vector<SentList> sent_lists_;
    RecordAdmission admission_;
    std::size_t rounds_ = 0;
    std::uint64_t received_bytes_ = 0;
    bool finished_ = false;
};

}  // namespace skiv::sync::protocol
