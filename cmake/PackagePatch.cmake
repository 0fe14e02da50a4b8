# cmake -DINSTALLER=<exe> -DPAYLOAD=<file> -DOUTPUT=<patch> -P PackagePatch.cmake
# Writes the installer followed directly by the payload, nothing between.
# A failure leaves no patch file.
include("${CMAKE_CURRENT_LIST_DIR}/PatchError.cmake")

foreach(input INSTALLER PAYLOAD)
  file(REAL_PATH "${${input}}" real_input)
  file(REAL_PATH "${OUTPUT}" real_output)
  if(real_input STREQUAL real_output)
    patch_error("The patch ${OUTPUT} would be written over its own input: give the patch "
                "another name or the payload another place")
  endif()
endforeach()

file(REMOVE "${OUTPUT}")

# CMake strings cannot hold NUL bytes, so the system's own binary
# concatenation does the copying.
if(CMAKE_HOST_WIN32)
  file(TO_NATIVE_PATH "${INSTALLER}" installer)
  file(TO_NATIVE_PATH "${PAYLOAD}" payload)
  file(TO_NATIVE_PATH "${OUTPUT}" output)
  execute_process(COMMAND cmd /c copy /b /y "${installer}" + "${payload}" "${output}"
                  OUTPUT_QUIET RESULT_VARIABLE result)
else()
  execute_process(COMMAND cat "${INSTALLER}" "${PAYLOAD}" OUTPUT_FILE "${OUTPUT}"
                  RESULT_VARIABLE result)
endif()

file(SIZE "${INSTALLER}" installer_length)
file(SIZE "${PAYLOAD}" payload_length)
math(EXPR expected "${installer_length} + ${payload_length}")
if(EXISTS "${OUTPUT}")
  file(SIZE "${OUTPUT}" output_length)
endif()
if(NOT result EQUAL 0 OR NOT output_length EQUAL expected)
  file(REMOVE "${OUTPUT}")
  patch_error("Could not write ${OUTPUT}: check the free space and the rights in the build "
              "folder")
endif()
