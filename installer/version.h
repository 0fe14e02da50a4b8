// The patch's version, read by the resource script.
#ifndef INSTALLER_VERSION_H
#define INSTALLER_VERSION_H

#define PATCH_VERSION_MAJOR 1
#define PATCH_VERSION_MINOR 0
#define PATCH_VERSION_PATCH 0
#define PATCH_VERSION_STRING "1.0.0"

#define PATCH_PRODUCT_NAME "VELDOR subway.scr patch"
#define PATCH_DESCRIPTION "Replaces maps\\subway.scr of an installed VELDOR"

#endif
