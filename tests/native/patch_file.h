// Patch files as packaging and signing make them: a minimal PE32 image in
// front of the payload, and a certificate table after it.
#ifndef NATIVE_PATCH_FILE_H
#define NATIVE_PATCH_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// The image's length: 41 file-aligned blocks.
const size_t IMAGE_LENGTH = 20992;

// Offsets in the image that Image() writes.
const size_t PE_HEADER = 0x40;
const size_t SECTION_COUNT = PE_HEADER + 6;
const size_t OPTIONAL_HEADER = PE_HEADER + 24;
const size_t HEADERS_SIZE = OPTIONAL_HEADER + 60;
const size_t DIRECTORY_COUNT = OPTIONAL_HEADER + 92;
const size_t CERTIFICATE_ENTRY = OPTIONAL_HEADER + 128;
const size_t SECTION_TABLE = OPTIONAL_HEADER + 224;
const size_t FIRST_SECTION_RAW_SIZE = SECTION_TABLE + 16;
const size_t TABLE_LENGTH = 1024;

void Put16(std::string &bytes, size_t at, uint16_t value);
void Put32(std::string &bytes, size_t at, uint32_t value);

// The installer's image: headers and one section of filler, with an empty
// certificate entry.
std::string Image();

// The patch with data directory entry 4 set to offset and size.
std::string WithEntry(std::string patch, uint32_t offset, uint32_t size);

// A WIN_CERTIFICATE header (length, revision 2.0, PKCS#7) and filler.
std::string CertificateTable(size_t length);

// A patch file signed as a signer would: zeros up to the next 8-byte
// boundary, then a certificate table, recorded in entry 4.
std::string Signed(const std::string &unsignedPatch);

#endif
