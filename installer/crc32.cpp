#include "crc32.h"

#include <string.h>

#ifdef _MSC_VER
#include <intrin.h>
#define FOLD_TARGET
#else
#include <cpuid.h>
#define FOLD_TARGET __attribute__((target("pclmul,sse4.1")))
#endif
#include <smmintrin.h>
#include <wmmintrin.h>

#define CRC_POLYNOMIAL 0xEDB88320u

// slices[k][b] is the CRC register after byte b followed by k zero bytes,
// so eight bytes fold in through eight independent look-ups. The 8 KiB
// live in zeroed static storage and are filled on first use, which keeps
// them out of the executable file.
static unsigned int slices[8][256];

static void FillSlices(void)
{
    for (unsigned int n = 0; n < 256; n++) {
        unsigned int c = n;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 1) ? CRC_POLYNOMIAL ^ (c >> 1) : c >> 1;
        slices[0][n] = c;
    }
    for (int k = 1; k < 8; k++)
        for (unsigned int n = 0; n < 256; n++)
            slices[k][n] = (slices[k - 1][n] >> 8) ^ slices[0][slices[k - 1][n] & 0xFF];
}

// Four bytes as the little-endian word they are on every processor this
// code runs on: its folding is x86's.
static unsigned int LoadWord(const unsigned char *at)
{
    unsigned int word;
    memcpy(&word, at, sizeof(word));
    return word;
}

// Slicing by 8: the register after length more bytes.
static unsigned int SliceCrc(unsigned int crc, const unsigned char *data, unsigned long length)
{
    for (; length >= 8; data += 8, length -= 8) {
        unsigned int low = LoadWord(data) ^ crc, high = LoadWord(data + 4);
        crc = slices[7][low & 0xFF] ^ slices[6][(low >> 8) & 0xFF] ^
              slices[5][(low >> 16) & 0xFF] ^ slices[4][low >> 24] ^ slices[3][high & 0xFF] ^
              slices[2][(high >> 8) & 0xFF] ^ slices[1][(high >> 16) & 0xFF] ^
              slices[0][high >> 24];
    }
    for (; length > 0; data++, length--)
        crc = slices[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return crc;
}

// x's two 64-bit halves multiplied by the two constants of k, without
// carries, and added to next: x moved forward by the distance k stands for.
FOLD_TARGET static inline __m128i FoldInto(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                       _mm_clmulepi64_si128(x, k, 0x11)),
                         next);
}

FOLD_TARGET static inline __m128i Load(const unsigned char *at)
{
    return _mm_loadu_si128((const __m128i *)at);
}

// Folding by carry-less multiplication, after Intel's paper "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction" (2009)
// and its bit-reflected constants: four 128-bit lanes run 64 bytes at a time,
// are folded into one, which takes the remaining 16-byte blocks and is
// then reduced to 32 bits by Barrett's method. length is a multiple of 16,
// at least 64; the result is the register after those bytes.
FOLD_TARGET static unsigned int FoldCrc(unsigned int crc, const unsigned char *data,
                                        unsigned long length)
{
    // The constants are x^n mod P, bit-reflected, for each distance n.
    const __m128i by64 = _mm_set_epi32(0x1, (int)0xC6E41596, 0x1, 0x54442BD4);
    const __m128i by16 = _mm_set_epi32(0x0, (int)0xCCAA009E, 0x1, 0x751997D0);
    const __m128i by4 = _mm_set_epi32(0x0, 0x0, 0x1, 0x63CD6124);
    const __m128i barrett = _mm_set_epi32(0x1, (int)0xF7011641, 0x1, (int)0xDB710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i x0 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128((int)crc));
    __m128i x1 = Load(data + 16), x2 = Load(data + 32), x3 = Load(data + 48);
    for (data += 64, length -= 64; length >= 64; data += 64, length -= 64) {
        x0 = FoldInto(x0, by64, Load(data));
        x1 = FoldInto(x1, by64, Load(data + 16));
        x2 = FoldInto(x2, by64, Load(data + 32));
        x3 = FoldInto(x3, by64, Load(data + 48));
    }
    x0 = FoldInto(FoldInto(FoldInto(x0, by16, x1), by16, x2), by16, x3);
    for (; length >= 16; data += 16, length -= 16)
        x0 = FoldInto(x0, by16, Load(data));

    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, by16, 0x10));
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 4),
                       _mm_clmulepi64_si128(_mm_and_si128(x0, low32), by4, 0x00));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return (unsigned int)_mm_extract_epi32(_mm_xor_si128(x0, t), 1);
}

int FoldsCrc(unsigned long cpuidEcx)
{
    const unsigned long pclmulqdq = 1ul << 1, sse41 = 1ul << 19;
    return (cpuidEcx & (pclmulqdq | sse41)) == (pclmulqdq | sse41);
}

int CpuFoldsCrc(void)
{
#ifdef PAYLOAD_CRC_TABLES_ONLY
    // A test build: the patch takes the slicing path whatever the processor.
    return 0;
#else
    // Every processor Windows 7 runs on has CPUID and its leaf 1.
    unsigned int ecx;
#ifdef _MSC_VER
    int info[4];
    __cpuid(info, 1);
    ecx = (unsigned int)info[2];
#else
    unsigned int eax, ebx, edx;
    __cpuid(1, eax, ebx, ecx, edx);
#endif
    return FoldsCrc(ecx);
#endif
}

unsigned long Crc32(const unsigned char *data, unsigned long length, int fold)
{
    if (slices[0][1] == 0)
        FillSlices();
    unsigned int crc = 0xFFFFFFFFu;
    if (fold && length >= 64) {
        unsigned long blocks = length & ~15ul;
        crc = FoldCrc(crc, data, blocks);
        data += blocks;
        length -= blocks;
    }
    return SliceCrc(crc, data, length) ^ 0xFFFFFFFFu;
}

unsigned long PayloadCrc32(const unsigned char *data, unsigned long length)
{
    return Crc32(data, length, CpuFoldsCrc());
}

