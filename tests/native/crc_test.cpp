// The payload's CRC-32 by both methods, tables and folding, against
// zlib's on every length up to a few thousand bytes at every alignment.
// Each input ends where its allocation ends, so a read past it is caught
// by AddressSanitizer.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "payload.h"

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

// Crc32 with fold on every length and alignment, against zlib.
void ExpectZlibCrcs(int fold)
{
    const std::vector<unsigned char> source = RandomBytes(MAX_LENGTH);
    for (unsigned long alignment = 0; alignment < ALIGNMENTS; alignment++)
        for (unsigned long length = 0; length <= MAX_LENGTH; length++) {
            std::unique_ptr<unsigned char[]> block(new unsigned char[alignment + length]);
            unsigned char *data = block.get() + alignment;
            memcpy(data, source.data(), length);
            unsigned long expected = crc32(0, data, (uInt)length);
            ASSERT_EQ(Crc32(data, length, fold), expected)
                << "fold " << fold << ", length " << length << ", alignment " << alignment;
        }
}

TEST(PayloadCrc, TablesMatchZlib)
{
    ExpectZlibCrcs(0);
}

TEST(PayloadCrc, FoldingMatchesZlib)
{
    if (!CpuFoldsCrc())
        GTEST_SKIP() << "this processor lacks PCLMULQDQ or SSE4.1";
    ExpectZlibCrcs(1);
}

// The processor check reads the bits the kernel reads: folding is taken
// exactly where /proc/cpuinfo lists both features.
TEST(PayloadCrc, FoldsWhereTheProcessorCan)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0)
        ;
    ASSERT_EQ(line.rfind("flags", 0), 0u) << "no flags line in /proc/cpuinfo";
    std::istringstream words(line);
    std::set<std::string> flags{std::istream_iterator<std::string>(words), {}};
    EXPECT_EQ(CpuFoldsCrc(), flags.count("pclmulqdq") && flags.count("sse4_1"));
}

} // namespace
