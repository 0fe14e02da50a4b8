// The payload in the bytes of a patch file: where it lies, and the CRC-32
// that identifies it. Reads only the bytes it is given: no platform call, no
// notice, no exit.
#ifndef INSTALLER_PAYLOAD_H
#define INSTALLER_PAYLOAD_H

#include <windows.h>

// The first byte of a payload of payloadLength bytes in the size bytes at
// view, or NULL when they cannot be a patch of it. Unsigned, the payload is
// the last payloadLength bytes. Signed, it starts at the end of the
// installer's image and is followed by the zeros up to the 8-byte boundary
// where the certificate table begins, the last thing in the file; a
// signature a verifier would reject, or headers that cannot be read, give
// NULL. Nothing outside the size bytes is read.
const BYTE *LocatePayload(const BYTE *view, DWORD size, DWORD payloadLength);

// The CRC-32 of length bytes at data (IEEE 802.3, bit-reflected, the
// zlib/PNG polynomial, as PAYLOAD_CRC32 holds it), by the fastest method
// the processor has.
unsigned long PayloadCrc32(const unsigned char *data, unsigned long length);

// The same CRC by carry-less multiplication (fold nonzero; only where
// CpuFoldsCrc() says so) or by tables alone (fold 0).
unsigned long Crc32(const unsigned char *data, unsigned long length, int fold);

// Whether the processor has PCLMULQDQ and SSE4.1, which folding needs.
int CpuFoldsCrc(void);

// The same from the feature word of CPUID leaf 1 in ECX: PCLMULQDQ is bit
// 1, SSE4.1 bit 19.
int FoldsCrc(unsigned long cpuidEcx);

#endif
