// The payload a patch carries, as the build measured it: each patch links
// a source of its own that defines both (payload_identity.cpp.in), so the
// rest of the installer is compiled once for every payload.
#ifndef INSTALLER_PAYLOAD_IDENTITY_H
#define INSTALLER_PAYLOAD_IDENTITY_H

#include <stdint.h>

extern const uint32_t PAYLOAD_LENGTH;
extern const uint32_t PAYLOAD_CRC32;

#endif
