// The CRC-32 that identifies the payload. Reads only the bytes it is given:
// no platform call, no notice, no exit.
#ifndef INSTALLER_CRC32_H
#define INSTALLER_CRC32_H

// The CRC-32 of length bytes at data (IEEE 802.3, bit-reflected, the
// zlib/PNG polynomial, as PAYLOAD_CRC32 holds it), by slicing-by-8 tables:
// docs/stub-size.md says why not by carry-less multiplication.
unsigned long PayloadCrc32(const unsigned char *data, unsigned long length);

#endif
