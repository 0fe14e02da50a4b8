// Where the payload lies in the bytes of a patch file: after the
// installer's image, and in front of the certificate table if the file is
// signed. Reads only the bytes it is given: no platform call, no notice, no
// exit.
#ifndef INSTALLER_PAYLOAD_H
#define INSTALLER_PAYLOAD_H

#include <stdint.h>

// The first byte of a payload of payloadLength bytes in the size bytes at
// view, or NULL when they cannot be a patch of it. A file that is not a
// PE32 image, or whose certificate entry is empty, is unsigned: the payload
// is its last payloadLength bytes. Signed, the payload starts at the end of
// the installer's image and is followed by the zeros up to the 8-byte
// boundary where the certificate table begins, the last thing in the file;
// a signature a verifier would reject, or section headers or sections
// outside the file, give NULL. Nothing outside the size bytes is read.
const uint8_t *LocatePayload(const uint8_t *view, uint32_t size, uint32_t payloadLength);

#endif
