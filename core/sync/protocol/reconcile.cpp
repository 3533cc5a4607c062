/*
 * Runs one side of the range reconciliation: a message is parsed entry by entry while the reply is
 * written in the same pass, each entry being answered from the slice of the sorted own digests
 * that falls into its range. Differing fingerprints are split or turned into digest lists, and
 * lists are merged against the own slice to learn what each side lacks. Along the way the own
 * digests to send and the ranges in which the peer may send records pile up in the reconciler.
 * Once it has finished, `take_to_send` hands out the first and seals the second, which must happen
 * before records are admitted.
 */
#include "sync/protocol/reconcile.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace skiv::sync::protocol {

namespace {

// Mode byte, length byte and a full 32-byte prefix: the longest head `Writer` puts before an
// entry's own fields.
constexpr std::size_t kBoundMax = 2 + 32;
constexpr std::size_t kFingerprintEntry = kBoundMax + 4 + 16;
// The most one answered entry can add to a message: a done naming a full digest list.
constexpr std::size_t kWorstEntry = std::max({kBuckets * kFingerprintEntry,
                                              kBoundMax + 4 + kDigestListAt * 32,
                                              kBoundMax + 8 + kMaxDigestList * 32});

// The comparison looks at `value` first and `end` second, so filling with 0xFF and setting `end`
// places this bound above every digest, even one made of 0xFF bytes only.
Bound end_bound() {
    Bound bound;
    bound.value.fill(0xFF);
    bound.end = true;
    return bound;
}

Bound bound_of(const Digest& digest) { return Bound{digest, false}; }

void put_u32(std::string& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

void put_digests(std::string& out, std::span<const Digest> digests) {
    for (const auto& digest : digests)
        out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The shortest bound above `below` and at or under `above` (below < above).
Bound separating(const Digest& below, const Digest& above) {
    // The loop has no length check: it ends only because the two digests differ, which holds for
    // neighbours in a sorted, unique list. For 12 34 .. and 12 37 90 .. it stops at k = 1 and
    // gives 12 37 00 .., above the first and not above the second.
    std::size_t k = 0;
    while (below[k] == above[k]) ++k;
    Bound bound;
    std::copy_n(above.begin(), k + 1, bound.value.begin());
    return bound;
}

// A message being written, with neighbouring skips joined.
class Writer {
public:
    // Ranges follow each other without gaps, so replacing the pending upper bound is enough to
    // join two skips. Nothing reaches `out_` until another entry or `finish` flushes it, so
    // `out().size()` leaves a pending skip out.
    void skip(const Bound& upper) { pending_ = upper; }
    void entry(std::uint8_t mode, const Bound& upper) {
        flush_skip();
        head(mode, upper);
        if (mode == kModeFingerprint || mode == kModeList) asks_ = true;
    }
    std::string& out() { return out_; }
    bool asks() const { return asks_; }
    std::string finish() {
        flush_skip();
        return std::move(out_);
    }

private:
    void flush_skip() {
        if (!pending_) return;
        head(kModeSkip, *pending_);
        pending_.reset();
    }
    void head(std::uint8_t mode, const Bound& upper) {
        out_.push_back(static_cast<char>(mode));
        if (upper.end) {
            out_.push_back(static_cast<char>(kBoundEnd));
            return;
        }
        // Trailing zero bytes are dropped because the reader fills them in again: 12 37 00 .. goes
        // out as length 2, and the all-zero bound as length 0.
        std::size_t length = 32;
        while (length > 0 && upper.value[length - 1] == 0) --length;
        out_.push_back(static_cast<char>(length));
        out_.append(reinterpret_cast<const char*>(upper.value.data()), length);
    }
    std::string out_;
    std::optional<Bound> pending_;
    bool asks_ = false;
};

// Reads a message entry by entry; any shortfall makes it invalid.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool done() const { return at_ == in_.size(); }
    bool byte(std::uint8_t& out) {
        if (at_ + 1 > in_.size()) return false;
        out = static_cast<std::uint8_t>(in_[at_++]);
        return true;
    }
    bool u32(std::uint32_t& out) {
        if (at_ + 4 > in_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) out = (out << 8) | static_cast<std::uint8_t>(in_[at_++]);
        return true;
    }
    bool bytes(std::uint8_t* out, std::size_t n) {
        // Compares with what is left instead of adding `n` to `at_`, so the sum cannot wrap
        // around.
        if (n > in_.size() - at_) return false;
        std::memcpy(out, in_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool bound(Bound& out) {
        std::uint8_t length = 0;
        if (!byte(length)) return false;
        if (length == kBoundEnd) {
            out = end_bound();
            return true;
        }
        if (length > 32) return false;
        // Starting from a zeroed bound is what makes a short prefix stand for itself followed by
        // zeros.
        out = Bound{};
        return bytes(out.value.data(), length);
    }
    // A list of at most `kMaxDigestList` digests, strictly ascending, inside [lower, upper).
    bool digests(std::vector<Digest>& out, const Bound& lower, const Bound& upper) {
        std::uint32_t n = 0;
        // The count is checked against both the limit and the bytes really present before
        // `resize`. This is also why the results of the `bytes` calls below can be ignored.
        if (!u32(n) || n > kMaxDigestList || std::size_t{n} * 32 > in_.size() - at_)
            return false;
        out.resize(n);
        for (auto& digest : out) bytes(digest.data(), 32);
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (bound_of(out[i]) < lower || !(bound_of(out[i]) < upper)) return false;
            if (i > 0 && !(out[i - 1] < out[i])) return false;
        }
        return true;
    }

private:
    std::string_view in_;
    std::size_t at_ = 0;
};

DataError invalid() { return DataError::other(kReconcileInvalidText); }

}  // namespace

Fingerprint fingerprint(std::span<const Digest> digests) {
    std::array<std::uint64_t, 4> sum{};
    for (const auto& digest : digests) {
        // Adds the digest as four 64-bit limbs, lowest first. If a limb holds 2^64 - 1 and the
        // word is 2, the limb becomes 1 and 1 carries into the next; the carry out of the last
        // limb is dropped, which is the reduction modulo 2^256.
        unsigned __int128 carry = 0;
        for (std::size_t limb = 0; limb < 4; ++limb) {
            std::uint64_t word = 0;
            for (int i = 7; i >= 0; --i) word = (word << 8) | digest[limb * 8 + i];
            carry += static_cast<unsigned __int128>(sum[limb]) + word;
            sum[limb] = static_cast<std::uint64_t>(carry);
            carry >>= 64;
        }
    }
    std::uint8_t input[40];
    for (std::size_t limb = 0; limb < 4; ++limb)
        for (int i = 0; i < 8; ++i) input[limb * 8 + i] = static_cast<std::uint8_t>(sum[limb] >> (8 * i));
    const std::uint64_t count = digests.size();
    for (int i = 0; i < 8; ++i) input[32 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    std::uint8_t hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, input, sizeof input);
    Fingerprint out;
    std::copy_n(hash, out.size(), out.begin());
    return out;
}

Digest record_digest(const vault::Sealed& record) { return record.digest_bytes(); }

// A range with a count of zero is not stored, so it admits nothing. The total stops at UINT64_MAX
// instead of wrapping to a small number.
void RecordAdmission::announce(const Bound& lower, const Bound& upper, std::uint64_t count) {
    if (count == 0) return;
    ranges_.emplace_back(lower, upper);
    remaining_ = count > UINT64_MAX - remaining_ ? UINT64_MAX : remaining_ + count;
}

void RecordAdmission::seal() {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<Bound, Bound>> joined;
    for (const auto& range : ranges_) {
        // Ranges that overlap or merely touch are joined: [10, 20) and [20, 30) become [10, 30).
        // The maximum keeps the longer end when one range lies inside another. The result is
        // sorted and disjoint, which the single lookup in `admit` depends on.
        if (!joined.empty() && !(joined.back().second < range.first))
            joined.back().second = std::max(joined.back().second, range.second);
        else
            joined.push_back(range);
    }
    ranges_ = std::move(joined);
}

bool RecordAdmission::admit(const Digest& digest) {
    if (remaining_ == 0) return false;
    const Bound at = bound_of(digest);
    // Finds the first range that starts above the digest; the one before it is then the only range
    // that can hold it.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), at,
                               [](const Bound& value, const auto& range) { return value < range.first; });
    if (it == ranges_.begin()) return false;
    --it;
    if (!(at < it->second)) return false;
    --remaining_;
    return true;
}

// Index of the first own digest at or above the bound, so the range [lower, upper) is the slice
// from `position(lower)` up to but excluding `position(upper)`.
std::size_t Reconciler::position(const Bound& bound) const {
    if (bound.end) return own_.size();
    return static_cast<std::size_t>(std::lower_bound(own_.begin(), own_.end(), bound.value) -
                                    own_.begin());
}

std::string Reconciler::initiate() {
    Writer writer;
    ++rounds_;
    sent_lists_.clear();
    if (own_.size() <= kDigestListAt) {
        writer.entry(kModeList, end_bound());
        put_u32(writer.out(), static_cast<std::uint32_t>(own_.size()));
        put_digests(writer.out(), own_);
        // Remembered so that a done entry in the peer's reply can be matched to this list and its
        // digests looked up in the same slice.
        sent_lists_.push_back(SentList{Bound{}, end_bound(), 0, own_.size()});
    } else {
        writer.entry(kModeFingerprint, end_bound());
        put_u32(writer.out(), static_cast<std::uint32_t>(std::min<std::size_t>(own_.size(), UINT32_MAX)));
        const auto print = fingerprint(own_);
        writer.out().append(reinterpret_cast<const char*>(print.data()), print.size());
    }
    return writer.finish();
}

Result<std::optional<std::string>, DataError> Reconciler::respond(std::string_view message) {
    received_bytes_ += message.size();
    // `rounds_` counts messages in both directions: one here for the message received, and one
    // more further down when a reply is sent.
    if (++rounds_ > kMaxRounds || received_bytes_ > kMaxReconcileBytes)
        return fail(DataError::other(kReconcileLongText));
    if (message.empty()) return fail(invalid());

    // A done entry may answer only lists from the message just before, so those are set aside here
    // while `sent_lists_` collects the lists of the new reply.
    const std::vector<SentList> previous = std::move(sent_lists_);
    sent_lists_.clear();
    std::size_t next_previous = 0;
    Reader reader(message);
    Writer writer;
    bool asked = false;
    std::optional<Bound> folded;  // where the answer stopped early
    Bound lower{};
    std::vector<Digest> listed;
    while (!reader.done()) {
        std::uint8_t mode = 0;
        Bound upper;
        // Requiring `lower < upper` also refuses an entry after the end of the space, since no
        // bound lies above that one.
        if (!reader.byte(mode) || !reader.bound(upper) || !(lower < upper)) return fail(invalid());
        const std::size_t begin = position(lower), end = position(upper);
        const std::span<const Digest> ours(own_.data() + begin, end - begin);
        // Keeps room for the largest answer, the closing fingerprint and a skip still pending:
        // 8234 + 54 + 34 = 8322 bytes. Later entries are still parsed and checked after folding,
        // but get no answer of their own.
        if ((mode == kModeFingerprint || mode == kModeList) && !folded &&
            writer.out().size() + kWorstEntry + kFingerprintEntry + kBoundMax > max_message_)
            folded = lower;
        switch (mode) {
        case kModeSkip:
            if (!folded) writer.skip(upper);
            break;
        case kModeFingerprint: {
            asked = true;
            std::uint32_t count = 0;
            Fingerprint print{};
            if (!reader.u32(count) || !reader.bytes(print.data(), print.size()))
                return fail(invalid());
            if (folded) break;
            if (ours.size() == count && fingerprint(ours) == print) {
                writer.skip(upper);
            } else if (ours.size() <= kDigestListAt) {
                writer.entry(kModeList, upper);
                put_u32(writer.out(), static_cast<std::uint32_t>(ours.size()));
                put_digests(writer.out(), ours);
                sent_lists_.push_back(SentList{lower, upper, begin, end});
            } else {
                // More than 32 digests are left here, so each of the 16 parts is non-empty and
                // both neighbours passed to `separating` exist. With 33 digests the first fifteen
                // parts hold 2 and the last holds 3. The last part takes `upper` itself so that
                // the parts cover the range exactly.
                for (std::size_t i = 0; i < kBuckets; ++i) {
                    const std::size_t from = begin + i * ours.size() / kBuckets;
                    const std::size_t to = begin + (i + 1) * ours.size() / kBuckets;
                    const Bound bound = i + 1 == kBuckets ? upper : separating(own_[to - 1], own_[to]);
                    const std::span<const Digest> part(own_.data() + from, to - from);
                    writer.entry(kModeFingerprint, bound);
                    put_u32(writer.out(), static_cast<std::uint32_t>(part.size()));
                    const auto sub = fingerprint(part);
                    writer.out().append(reinterpret_cast<const char*>(sub.data()), sub.size());
                }
            }
            break;
        }
        case kModeList: {
            asked = true;
            if (!reader.digests(listed, lower, upper)) return fail(invalid());
            if (folded) break;
            std::vector<Digest> need;
            std::uint32_t sending = 0;
            std::size_t i = 0, j = 0;
            // Merges two ascending lists. With own 10, 20 and listed 20, 30, the 10 is to be sent,
            // 20 is held by both, and 30 is needed.
            while (i < ours.size() || j < listed.size()) {
                if (j == listed.size() || (i < ours.size() && ours[i] < listed[j])) {
                    to_send_.push_back(ours[i++]);
                    ++sending;
                } else if (i == ours.size() || listed[j] < ours[i]) {
                    need.push_back(listed[j++]);
                } else {
                    ++i;
                    ++j;
                }
            }
            admission_.announce(lower, upper, need.size());
            writer.entry(kModeDone, upper);
            put_u32(writer.out(), sending);
            put_u32(writer.out(), static_cast<std::uint32_t>(need.size()));
            put_digests(writer.out(), need);
            break;
        }
        case kModeDone: {
            std::uint32_t coming = 0;
            if (!reader.u32(coming) || !reader.digests(listed, lower, upper)) return fail(invalid());
            // Lists and done entries both ascend, so one cursor serves the whole message. Lists
            // the peer left without an answer, as happens when it folded, are passed over.
            while (next_previous < previous.size() && previous[next_previous].upper < upper)
                ++next_previous;
            if (next_previous == previous.size() || previous[next_previous].lower != lower ||
                previous[next_previous].upper != upper)
                return fail(invalid());
            const auto& sent = previous[next_previous++];
            const auto first = own_.begin() + static_cast<std::ptrdiff_t>(sent.begin);
            const auto last = own_.begin() + static_cast<std::ptrdiff_t>(sent.end);
            for (const auto& digest : listed) {
                if (!std::binary_search(first, last, digest)) return fail(invalid());
                to_send_.push_back(digest);
            }
            admission_.announce(lower, upper, coming);
            // After folding, this range is already covered by the closing fingerprint, so a skip
            // for it would break the order of bounds.
            if (!folded) writer.skip(upper);
            break;
        }
        default:
            return fail(invalid());
        }
        lower = upper;
    }
    if (!lower.end) return fail(invalid());
    if (!asked) {
        finished_ = true;
        return std::optional<std::string>();
    }
    if (folded) {
        // Everything before `folded` has been answered and a pending skip ends there at the
        // latest, so this one fingerprint completes the cover of the space.
        const std::span<const Digest> rest(own_.data() + position(*folded),
                                           own_.size() - position(*folded));
        writer.entry(kModeFingerprint, end_bound());
        put_u32(writer.out(), static_cast<std::uint32_t>(rest.size()));
        const auto print = fingerprint(rest);
        writer.out().append(reinterpret_cast<const char*>(print.data()), print.size());
    }
    ++rounds_;
    // A reply that asks nothing is not answered by the peer, so this side is finished on sending
    // it.
    if (!writer.asks()) finished_ = true;
    return std::optional<std::string>(writer.finish());
}

std::vector<Digest> Reconciler::take_to_send() {
    std::sort(to_send_.begin(), to_send_.end());
    // A digest can be collected twice, since a done range inside a folded rest may be compared
    // again in later rounds.
    to_send_.erase(std::unique(to_send_.begin(), to_send_.end()), to_send_.end());
    admission_.seal();
    return std::move(to_send_);
}

}  // namespace skiv::sync::protocol
