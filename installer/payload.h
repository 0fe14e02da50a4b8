// The CRC-32 that identifies the payload: IEEE 802.3, bit-reflected, the
// zlib/PNG polynomial, as PAYLOAD_CRC32 holds it.
#ifndef INSTALLER_PAYLOAD_H
#define INSTALLER_PAYLOAD_H

// CRC-32 of length bytes at data, by the fastest method the processor has.
unsigned long PayloadCrc32(const unsigned char *data, unsigned long length);

// The same CRC by carry-less multiplication (fold nonzero; only where
// CpuFoldsCrc() says so) or by tables alone (fold 0).
unsigned long Crc32(const unsigned char *data, unsigned long length, int fold);

// Whether the processor has PCLMULQDQ and SSE4.1, which folding needs.
int CpuFoldsCrc(void);

#endif
