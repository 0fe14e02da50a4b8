# The installer's sources, listed once for the Windows build (the
# installer_library of CMakeLists.txt, which add_patch in PatchPayload.cmake
# links) and for the native tests (tests/native), so that a new source joins
# both.
set(INSTALLER_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../installer")
cmake_path(NORMAL_PATH INSTALLER_SOURCE_DIR)

# The installation itself, compiled once per build folder (once per set of
# flags in the native tests, for the host, over their fake Win32 layer)
# into a static library that every patch links.
set(INSTALLER_LIBRARY_SOURCES install.cpp extract.cpp payload.cpp crc32.cpp notices.cpp
    harden.cpp)
# Only in the Windows exe: the entry point, compiled once as well, and the
# resources, compiled for each patch (the version resource is the patch's).
set(INSTALLER_MAIN_SOURCES main.cpp)
set(INSTALLER_EXE_SOURCES installer.rc)

list(TRANSFORM INSTALLER_LIBRARY_SOURCES PREPEND "${INSTALLER_SOURCE_DIR}/")
list(TRANSFORM INSTALLER_MAIN_SOURCES PREPEND "${INSTALLER_SOURCE_DIR}/")
list(TRANSFORM INSTALLER_EXE_SOURCES PREPEND "${INSTALLER_SOURCE_DIR}/")
