#include "crc32.h"

#include <string.h>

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
// code runs on.
static unsigned int LoadWord(const unsigned char *at)
{
    unsigned int word;
    memcpy(&word, at, sizeof(word));
    return word;
}

// Slicing by 8, then the last bytes one at a time.
unsigned long PayloadCrc32(const unsigned char *data, unsigned long length)
{
    if (slices[0][1] == 0)
        FillSlices();
    unsigned int crc = 0xFFFFFFFFu;
    for (; length >= 8; data += 8, length -= 8) {
        unsigned int low = LoadWord(data) ^ crc, high = LoadWord(data + 4);
        crc = slices[7][low & 0xFF] ^ slices[6][(low >> 8) & 0xFF] ^
              slices[5][(low >> 16) & 0xFF] ^ slices[4][low >> 24] ^ slices[3][high & 0xFF] ^
              slices[2][(high >> 8) & 0xFF] ^ slices[1][(high >> 16) & 0xFF] ^
              slices[0][high >> 24];
    }
    for (; length > 0; data++, length--)
        crc = slices[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}
