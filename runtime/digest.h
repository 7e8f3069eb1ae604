// A digest of a stream of bytes: XXH64 (seed 0), a fast hash of 64 bits
// that tells one content from another by accident, not against an
// adversary.  The bytes may come in pieces of any sizes: the digest of a
// stream is that of its bytes taken at once.  Words are assembled from
// bytes, least significant first, so the digest is the same on every byte
// order and word size.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Digest {
    uint64_t lanes[4];    // the four accumulators, one per 8 bytes of a stripe
    uint64_t total;       // the bytes taken so far
    uint8_t stripe[32];   // the bytes of a stripe not yet taken into the lanes
    uint32_t waiting;     // how many of them
};

void digest_start(Digest& digest);
void digest_add(Digest& digest, const uint8_t* bytes, size_t count);
// The digest of every byte added since digest_start; the record is left as
// it is, so that more may be added.
uint64_t digest_value(const Digest& digest);
