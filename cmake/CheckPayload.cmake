# cmake -DPAYLOAD=<file> -DBUILD_DIR=<folder> -P CheckPayload.cmake
# Stops with the configure step's own message if the payload cannot be
# packaged in that build folder; scripts/build-patch.sh runs it before it
# removes anything of an earlier build.
cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/PatchPayload.cmake")
patch_check_payload("${PAYLOAD}" "${BUILD_DIR}")
