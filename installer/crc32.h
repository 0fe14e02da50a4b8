// The CRC-32 that identifies the payload. Reads only the bytes it is given:
// no platform call, no notice, no exit.
#ifndef INSTALLER_CRC32_H
#define INSTALLER_CRC32_H

// The CRC-32 of length bytes at data (IEEE 802.3, bit-reflected, the
// zlib/PNG polynomial, as PAYLOAD_CRC32 holds it), by the fastest method
// the processor has.
unsigned long PayloadCrc32(const unsigned char *data, unsigned long length);

// The same CRC by carry-less multiplication (fold nonzero; only where
// CpuFoldsCrc() says so) or by the slicing-by-8 look-ups alone (fold 0).
unsigned long Crc32(const unsigned char *data, unsigned long length, int fold);

// Whether the processor has PCLMULQDQ and SSE4.1, which folding needs.
int CpuFoldsCrc(void);

// The same from the feature word of CPUID leaf 1 in ECX: PCLMULQDQ is bit
// 1, SSE4.1 bit 19.
int FoldsCrc(unsigned long cpuidEcx);

#endif
