// The payload's CRC-32 against zlib's on every length up to a few
// thousand bytes at every alignment. Each input ends where its allocation
// ends, so a read past it is caught by AddressSanitizer.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "crc32.h"

namespace {

const unsigned long MAX_LENGTH = 4200;
const unsigned long ALIGNMENTS = 16;

std::vector<unsigned char> RandomBytes(unsigned long count)
{
    std::vector<unsigned char> bytes(count);
    unsigned int state = 12345;
    for (auto &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = (unsigned char)(state >> 23);
    }
    return bytes;
}

TEST(PayloadCrc, MatchesZlib)
{
    const std::vector<unsigned char> source = RandomBytes(MAX_LENGTH);
    for (unsigned long alignment = 0; alignment < ALIGNMENTS; alignment++)
        for (unsigned long length = 0; length <= MAX_LENGTH; length++) {
            std::unique_ptr<unsigned char[]> block(new unsigned char[alignment + length]);
            unsigned char *data = block.get() + alignment;
            memcpy(data, source.data(), length);
            unsigned long expected = crc32(0, data, (uInt)length);
            ASSERT_EQ(PayloadCrc32(data, length), expected)
                << "length " << length << ", alignment " << alignment;
        }
}

} // namespace
