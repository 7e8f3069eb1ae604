// The digest of a stream of bytes (runtime/digest.h): XXH64's published
// values, and the same digest whatever pieces the bytes come in.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "digest.h"

namespace {

uint64_t digest_of(const std::string& text)
{
    Digest d;
    digest_start(d);
    digest_add(d, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return digest_value(d);
}

// XXH64 with seed 0, as its reference implementation gives it: the empty
// stream, a tail of single bytes, and a stream longer than one stripe.
TEST(Digest, GivesXxh64sValues)
{
    struct Case { const char* text; uint64_t digest; };
    const Case cases[] = {
        {"", 0xEF46DB3751D8E999u},
        {"a", 0xD24EC4F1A98C6E5Bu},
        {"abc", 0x44BC2CF5AD770999u},
        {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(digest_of(c.text), c.digest) << '"' << c.text << '"';
}

// 10 000 bytes given at once, and in pieces of every size from 1 to 300
// bytes (the text files' 128, the read-back's blocks, and sizes that split
// the stripes anywhere): one digest.  Also the count of bytes taken, and a
// change of one byte anywhere changes it.
TEST(Digest, IsTheSameForAnyPiecesAndTellsOneByteChanged)
{
    std::string bytes(10000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const uint64_t whole = digest_of(bytes);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t piece = 1; piece <= 300; ++piece) {
        Digest d;
        digest_start(d);
        for (size_t at = 0; at < bytes.size(); at += piece)
            digest_add(d, data + at, at + piece > bytes.size() ? bytes.size() - at : piece);
        EXPECT_EQ(digest_value(d), whole) << "pieces of " << piece;
        EXPECT_EQ(d.total, bytes.size()) << "pieces of " << piece;
    }
    for (const size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{5000}, bytes.size() - 1}) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        EXPECT_NE(digest_of(changed), whole) << "byte " << at;
    }
}

// Streams of 0 to 200 bytes split at every place into two adds, with an
// empty add before, between and after: the digest of the stream at once.
// The splits fill the waiting stripe partly, exactly and past its end.
TEST(Digest, IsTheSameForEverySplitInTwo)
{
    std::string bytes(200, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t length = 0; length <= bytes.size(); ++length) {
        const uint64_t whole = digest_of(bytes.substr(0, length));
        for (size_t split = 0; split <= length; ++split) {
            Digest d;
            digest_start(d);
            digest_add(d, data, 0);
            digest_add(d, data, split);
            digest_add(d, data + split, 0);
            digest_add(d, data + split, length - split);
            digest_add(d, data + length, 0);
            EXPECT_EQ(digest_value(d), whole) << length << " bytes split at " << split;
            EXPECT_EQ(d.total, length) << length << " bytes split at " << split;
        }
    }
}

}  // namespace
