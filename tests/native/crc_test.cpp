// The payload's CRC-32 by both methods, tables and folding, against
// zlib's on every length up to a few thousand bytes at every alignment.
// Each input ends where its allocation ends, so a read past it is caught
// by AddressSanitizer.
//
// Built without sanitizers, the same tests run under qemu-x86_64 as a
// processor without PCLMULQDQ (and one with it): there a folding
// instruction on the table path is an illegal instruction, and
// CRC_EXPECT_FOLDING names what the processor check must say, since
// /proc/cpuinfo describes the host.
#include <cstdlib>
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

// Crc32 with fold on every length and alignment, against zlib; fold -1
// stands for PayloadCrc32, the method the processor check picks.
void ExpectZlibCrcs(int fold)
{
    const std::vector<unsigned char> source = RandomBytes(MAX_LENGTH);
    for (unsigned long alignment = 0; alignment < ALIGNMENTS; alignment++)
        for (unsigned long length = 0; length <= MAX_LENGTH; length++) {
            std::unique_ptr<unsigned char[]> block(new unsigned char[alignment + length]);
            unsigned char *data = block.get() + alignment;
            memcpy(data, source.data(), length);
            unsigned long expected = crc32(0, data, (uInt)length);
            ASSERT_EQ(fold < 0 ? PayloadCrc32(data, length) : Crc32(data, length, fold),
                      expected)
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

TEST(PayloadCrc, ChosenMethodMatchesZlib)
{
    ExpectZlibCrcs(-1);
}

// Folding needs both bits of the leaf-1 ECX word, PCLMULQDQ (1) and SSE4.1
// (19); their neighbours, SSE3 (0), DTES64 (2), SSSE3 (9), SSE4.2 (20),
// stand for neither.
TEST(PayloadCrc, FoldsWithBothFeatureBitsOnly)
{
    const struct {
        unsigned long ecx;
        int folds;
    } words[] = {
        {0, 0},
        {1ul << 1, 0},
        {1ul << 19, 0},
        {1ul << 1 | 1ul << 19, 1},
        {1ul << 0 | 1ul << 19, 0},
        {1ul << 2 | 1ul << 19, 0},
        {1ul << 1 | 1ul << 18, 0},
        {1ul << 1 | 1ul << 20, 0},
        {1ul << 0 | 1ul << 9 | 1ul << 20, 0},
        {0xFFFFFFFFul, 1},
        {0xFFFFFFFFul & ~(1ul << 1), 0},
        {0xFFFFFFFFul & ~(1ul << 19), 0},
    };
    for (const auto &word : words)
        EXPECT_EQ(FoldsCrc(word.ecx), word.folds) << std::hex << "ECX 0x" << word.ecx;
}

// The processor check reads the bits the kernel reads: folding is taken
// exactly where /proc/cpuinfo lists both features, or where
// CRC_EXPECT_FOLDING says it must be under an emulated processor.
TEST(PayloadCrc, FoldsWhereTheProcessorCan)
{
    if (const char *expected = getenv("CRC_EXPECT_FOLDING")) {
        EXPECT_EQ(CpuFoldsCrc(), atoi(expected));
        return;
    }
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
