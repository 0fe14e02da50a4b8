# cmake -DINSTALLER=<exe> -DPAYLOAD=<file> -DOUTPUT=<patch> -P PackagePatch.cmake
# Writes the installer followed directly by the payload, nothing between.
# CMake strings cannot hold NUL bytes, so the system's own binary
# concatenation does the copying.
file(REMOVE "${OUTPUT}")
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
  message(FATAL_ERROR "Could not write ${OUTPUT}")
endif()
