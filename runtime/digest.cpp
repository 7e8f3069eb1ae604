// XXH64 over a stream: stripes of 32 bytes go through the four lanes as
// they come, the rest of the stream waits in the record for the end.
#include "digest.h"

#include <string.h>

namespace {

constexpr uint64_t prime_1 = 0x9E3779B185EBCA87u;
constexpr uint64_t prime_2 = 0xC2B2AE3D27D4EB4Fu;
constexpr uint64_t prime_3 = 0x165667B19E3779F9u;
constexpr uint64_t prime_4 = 0x85EBCA77C2B2AE63u;
constexpr uint64_t prime_5 = 0x27D4EB2F165667C5u;
constexpr uint32_t stripe_size = 32;

uint64_t rotate_left(uint64_t word, int by) { return (word << by) | (word >> (64 - by)); }

// The word of 8 (or 4) bytes, the first the least significant.
uint64_t word_64(const uint8_t* p)
{
    return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 |
           uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 | uint64_t{p[7]} << 56;
}

uint64_t word_32(const uint8_t* p)
{
    return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
}

uint64_t round_of(uint64_t lane, uint64_t word)
{
    lane += word * prime_2;
    lane = rotate_left(lane, 31);
    return lane * prime_1;
}

uint64_t merged(uint64_t hash, uint64_t lane)
{
    hash ^= round_of(0, lane);
    return hash * prime_1 + prime_4;
}

// The stripes of 32 bytes at p, count / 32 of them, through the lanes.  The
// lanes stay in locals for the whole run: stored through the record, each
// would be stored and loaded again per stripe, the bytes read being
// allowed to alias them.  Inlined at both calls: a call of its own costs
// some 15 instructions per 128-byte refill.
[[gnu::always_inline]] inline void take_stripes(uint64_t* lanes, const uint8_t* p, size_t count)
{
    uint64_t lane_0 = lanes[0];
    uint64_t lane_1 = lanes[1];
    uint64_t lane_2 = lanes[2];
    uint64_t lane_3 = lanes[3];
    const uint8_t* const end = p + count / stripe_size * stripe_size;
    for (; p != end; p += stripe_size) {
        lane_0 = round_of(lane_0, word_64(p));
        lane_1 = round_of(lane_1, word_64(p + 8));
        lane_2 = round_of(lane_2, word_64(p + 16));
        lane_3 = round_of(lane_3, word_64(p + 24));
    }
    lanes[0] = lane_0;
    lanes[1] = lane_1;
    lanes[2] = lane_2;
    lanes[3] = lane_3;
}

}  // namespace

void digest_start(Digest& digest)
{
    digest.lanes[0] = prime_1 + prime_2;
    digest.lanes[1] = prime_2;
    digest.lanes[2] = 0;
    digest.lanes[3] = 0 - prime_1;
    digest.total = 0;
    digest.waiting = 0;
}

void digest_add(Digest& digest, const uint8_t* bytes, size_t count)
{
    digest.total += count;
    if (digest.waiting != 0) {
        const size_t room = stripe_size - digest.waiting;
        const size_t fill = count < room ? count : room;
        memcpy(digest.stripe + digest.waiting, bytes, fill);
        digest.waiting += static_cast<uint32_t>(fill);
        if (digest.waiting < stripe_size)
            return;
        take_stripes(digest.lanes, digest.stripe, stripe_size);
        bytes += fill;
        count -= fill;
        digest.waiting = 0;
    }
    // Most pieces are whole stripes (a refill of the text buffer, a large
    // read): nothing is left to wait.
    const size_t whole = count & ~size_t{stripe_size - 1};
    take_stripes(digest.lanes, bytes, whole);
    const size_t left = count - whole;
    if (left != 0)
        memcpy(digest.stripe, bytes + whole, left);
    digest.waiting = static_cast<uint32_t>(left);
}

uint64_t digest_value(const Digest& digest)
{
    const uint64_t* const lanes = digest.lanes;
    uint64_t hash;
    if (digest.total >= stripe_size) {
        hash = rotate_left(lanes[0], 1) + rotate_left(lanes[1], 7) + rotate_left(lanes[2], 12) +
               rotate_left(lanes[3], 18);
        for (int i = 0; i < 4; ++i)
            hash = merged(hash, lanes[i]);
    } else {
        hash = prime_5;
    }
    hash += digest.total;
    const uint8_t* p = digest.stripe;
    uint32_t left = digest.waiting;
    for (; left >= 8; p += 8, left -= 8) {
        hash ^= round_of(0, word_64(p));
        hash = rotate_left(hash, 27) * prime_1 + prime_4;
    }
    if (left >= 4) {
        hash ^= word_32(p) * prime_1;
        hash = rotate_left(hash, 23) * prime_2 + prime_3;
        p += 4;
        left -= 4;
    }
    for (; left > 0; ++p, --left) {
        hash ^= uint64_t{*p} * prime_5;
        hash = rotate_left(hash, 11) * prime_1;
    }
    hash ^= hash >> 33;
    hash *= prime_2;
    hash ^= hash >> 29;
    hash *= prime_3;
    hash ^= hash >> 32;
    return hash;
}
