#include "payload.h"

#ifdef _MSC_VER
#include <intrin.h>
#define FOLD_TARGET
#else
#include <cpuid.h>
#define FOLD_TARGET __attribute__((target("pclmul,sse4.1")))
#endif
#include <smmintrin.h>
#include <wmmintrin.h>

static DWORD ReadWord(const BYTE *at)
{
    return at[0] | (DWORD)at[1] << 8;
}

static DWORD ReadDword(const BYTE *at)
{
    return at[0] | (DWORD)at[1] << 8 | (DWORD)at[2] << 16 | (DWORD)at[3] << 24;
}

#define CRC_POLYNOMIAL 0xEDB88320u

// table[k][b] is the CRC register after byte b followed by k zero bytes,
// so eight bytes fold in through eight independent look-ups. The 8 KiB
// live in zeroed static storage and are filled on first use, which keeps
// them out of the executable file.
static unsigned int table[8][256];

static void FillTables(void)
{
    for (unsigned int n = 0; n < 256; n++) {
        unsigned int c = n;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 1) ? CRC_POLYNOMIAL ^ (c >> 1) : c >> 1;
        table[0][n] = c;
    }
    for (int k = 1; k < 8; k++)
        for (unsigned int n = 0; n < 256; n++)
            table[k][n] = (table[k - 1][n] >> 8) ^ table[0][table[k - 1][n] & 0xFF];
}

// Slicing by 8: the register after length more bytes.
static unsigned int TableCrc(unsigned int crc, const unsigned char *data, unsigned long length)
{
    for (; length >= 8; data += 8, length -= 8) {
        unsigned int low = ReadDword(data) ^ crc, high = ReadDword(data + 4);
        crc = table[7][low & 0xFF] ^ table[6][(low >> 8) & 0xFF] ^
              table[5][(low >> 16) & 0xFF] ^ table[4][low >> 24] ^ table[3][high & 0xFF] ^
              table[2][(high >> 8) & 0xFF] ^ table[1][(high >> 16) & 0xFF] ^ table[0][high >> 24];
    }
    for (; length > 0; data++, length--)
        crc = table[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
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
    // A test build: the patch takes the table path whatever the processor.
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
    if (table[0][1] == 0)
        FillTables();
    unsigned int crc = 0xFFFFFFFFu;
    if (fold && length >= 64) {
        unsigned long blocks = length & ~15ul;
        crc = FoldCrc(crc, data, blocks);
        data += blocks;
        length -= blocks;
    }
    return TableCrc(crc, data, length) ^ 0xFFFFFFFFu;
}

unsigned long PayloadCrc32(const unsigned char *data, unsigned long length)
{
    return Crc32(data, length, CpuFoldsCrc());
}

// Whether length bytes at offset lie inside a file of size bytes, tested so
// that no sum can wrap around.
static int Fits(DWORD offset, DWORD length, DWORD size)
{
    return length <= size && offset <= size - length;
}

// Offsets in a PE32 file: the COFF header follows the "PE\0\0" signature,
// the optional header follows the COFF header, and data directory entry 4
// (the certificate table: a file offset and a size) lies at 128 in it.
#define PE_OPTIONAL_HEADER 24
#define PE_SECTION_COUNT 6
#define PE_OPTIONAL_SIZE 20
#define PE32_MAGIC 0x10B
#define PE32_HEADERS_SIZE 60
#define PE32_DIRECTORY_COUNT 92
#define PE32_CERTIFICATE_ENTRY 128
#define PE_SECTION_HEADER_SIZE 40
#define PE_SECTION_RAW_SIZE 16
#define PE_SECTION_RAW_OFFSET 20

enum { LAYOUT_UNSIGNED, LAYOUT_SIGNED, LAYOUT_BROKEN };

// Reads the signature layout of the patch file: where the installer's own
// image ends (its headers or its last section's raw data) and where the
// certificate table lies. A file that is not a PE32 image, or whose entry
// 4 is empty, carries no signature. Every read is checked against the
// file's size, with no sum that could wrap around.
static int ReadLayout(const BYTE *view, DWORD size, DWORD *imageEnd, DWORD *tableOffset,
                      DWORD *tableSize)
{
    if (size < 64 || view[0] != 'M' || view[1] != 'Z')
        return LAYOUT_UNSIGNED;
    DWORD pe = ReadDword(view + 0x3C);
    if (!Fits(pe, PE_OPTIONAL_HEADER + PE32_CERTIFICATE_ENTRY + 8, size) ||
        ReadDword(view + pe) != 0x00004550)
        return LAYOUT_UNSIGNED;
    const BYTE *optional = view + pe + PE_OPTIONAL_HEADER;
    DWORD optionalSize = ReadWord(view + pe + PE_OPTIONAL_SIZE);
    if (ReadWord(optional) != PE32_MAGIC || optionalSize < PE32_CERTIFICATE_ENTRY + 8 ||
        ReadDword(optional + PE32_DIRECTORY_COUNT) <= 4)
        return LAYOUT_UNSIGNED;
    *tableOffset = ReadDword(optional + PE32_CERTIFICATE_ENTRY);
    *tableSize = ReadDword(optional + PE32_CERTIFICATE_ENTRY + 4);
    // A directory of no size is absent, wherever it points.
    if (*tableSize == 0)
        return LAYOUT_UNSIGNED;

    DWORD sectionCount = ReadWord(view + pe + PE_SECTION_COUNT);
    if (!Fits(pe + PE_OPTIONAL_HEADER, optionalSize, size))
        return LAYOUT_BROKEN;
    DWORD sections = pe + PE_OPTIONAL_HEADER + optionalSize;
    if (sectionCount > (size - sections) / PE_SECTION_HEADER_SIZE)
        return LAYOUT_BROKEN;
    DWORD end = ReadDword(optional + PE32_HEADERS_SIZE);
    for (DWORD i = 0; i < sectionCount; i++) {
        const BYTE *section = view + sections + i * PE_SECTION_HEADER_SIZE;
        DWORD rawSize = ReadDword(section + PE_SECTION_RAW_SIZE);
        DWORD rawOffset = ReadDword(section + PE_SECTION_RAW_OFFSET);
        if (rawSize == 0)
            continue;
        if (!Fits(rawOffset, rawSize, size))
            return LAYOUT_BROKEN;
        if (rawOffset + rawSize > end)
            end = rawOffset + rawSize;
    }
    *imageEnd = end;
    return LAYOUT_SIGNED;
}

// Signed, the payload starts where packaging put it, at the end of the
// installer's image, and the signer then padded it with zeros to the
// 8-byte boundary of the certificate table. Counting back from the table
// would be wrong for most lengths, and skipping zeros wrong for a payload
// that ends in them.
const BYTE *LocatePayload(const BYTE *view, DWORD size, DWORD payloadLength)
{
    DWORD imageEnd = 0, tableOffset = 0, tableSize = 0;
    int layout = ReadLayout(view, size, &imageEnd, &tableOffset, &tableSize);
    if (layout == LAYOUT_UNSIGNED)
        return size < payloadLength ? NULL : view + (size - payloadLength);
    // A table that is not exactly the file's end (bytes appended after it,
    // a cut file, an offset past the end or into the image) is no signature
    // a verifier would accept; nor is one that holds no certificate header.
    if (layout == LAYOUT_BROKEN || tableSize < 8 || tableOffset > size ||
        tableSize != size - tableOffset || imageEnd > tableOffset ||
        payloadLength > tableOffset - imageEnd)
        return NULL;
    // The padding is what takes the payload's end to the next 8-byte
    // boundary, so the table begins on one.
    DWORD payloadEnd = imageEnd + payloadLength;
    if (tableOffset - payloadEnd != (8 - payloadEnd % 8) % 8)
        return NULL;
    for (DWORD at = payloadEnd; at < tableOffset; at++)
        if (view[at] != 0)
            return NULL;
    return view + imageEnd;
}
