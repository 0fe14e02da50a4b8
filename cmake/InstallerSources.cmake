# The installer's sources, listed once for the Windows build (add_patch in
# PatchPayload.cmake) and for the native tests (tests/native), so that a new
# source joins both.
set(INSTALLER_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../installer")
cmake_path(NORMAL_PATH INSTALLER_SOURCE_DIR)

# The installation itself: the native tests build these for the host, over
# their stand-in Win32 layer.
set(INSTALLER_LIBRARY_SOURCES install.cpp extract.cpp payload.cpp notices.cpp
    harden.cpp)
# Only in the Windows exe: the entry point and the resources.
set(INSTALLER_EXE_SOURCES main.cpp installer.rc)

list(TRANSFORM INSTALLER_LIBRARY_SOURCES PREPEND "${INSTALLER_SOURCE_DIR}/")
list(TRANSFORM INSTALLER_EXE_SOURCES PREPEND "${INSTALLER_SOURCE_DIR}/")
