# cmake -DSOURCE_DIR=<dir> -DPAYLOAD=<file> -DWORK_DIR=<dir> -DTOOLCHAIN=<file>
#       -DGENERATOR=<name> -DBUILD_TYPE=<type> -DREFERENCE_DIR=<dir> -P reproducible.cmake
#
# Builds the project twice from scratch, with the same payload bytes but
# everything else in different places: the first from SOURCE_DIR with
# PAYLOAD into one build directory, the second from a copy of the sources
# and of the payload (paths with a blank, of other lengths) into another.
# Both must give byte-identical installer.exe and patch.exe, equal to those
# in REFERENCE_DIR (the build that runs this test) as well.
foreach(variable SOURCE_DIR PAYLOAD WORK_DIR TOOLCHAIN GENERATOR BUILD_TYPE REFERENCE_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
set(copy "${WORK_DIR}/second source/veldor-patch")
file(MAKE_DIRECTORY "${copy}")
file(COPY "${SOURCE_DIR}/CMakeLists.txt" "${SOURCE_DIR}/cmake" "${SOURCE_DIR}/installer"
          DESTINATION "${copy}")
file(MAKE_DIRECTORY "${copy}/payload")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${PAYLOAD}" "${copy}/payload/new script.scr")

function(build source payload binary)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${source}" -B "${binary}" -G "${GENERATOR}"
            "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
            "-DPATCH_PAYLOAD=${payload}" -DBUILD_TESTING=OFF
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
  if(result EQUAL 0)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${binary}"
                    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
  endif()
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Building ${source} into ${binary} failed:\n${output}")
  endif()
endfunction()

build("${SOURCE_DIR}" "${PAYLOAD}" "${WORK_DIR}/first")
build("${copy}" "${copy}/payload/new script.scr" "${WORK_DIR}/second build/a/b")

set(failed FALSE)
foreach(file installer.exe patch.exe)
  foreach(other "${WORK_DIR}/second build/a/b/${file}" "${REFERENCE_DIR}/${file}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
                            "${WORK_DIR}/first/${file}" "${other}" RESULT_VARIABLE differ)
    if(differ)
      # The first differing bytes tell what leaked in: a time, a path...
      execute_process(COMMAND cmp -l "${WORK_DIR}/first/${file}" "${other}"
                      OUTPUT_VARIABLE bytes ERROR_VARIABLE bytes)
      string(SUBSTRING "${bytes}" 0 600 bytes)
      message(SEND_ERROR "${WORK_DIR}/first/${file} and ${other} differ "
                         "(offset, octal bytes):\n${bytes}")
      set(failed TRUE)
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "The builds are not reproducible")
endif()
file(SHA256 "${WORK_DIR}/first/patch.exe" digest)
message(STATUS "Two fresh builds and this one agree byte for byte: patch.exe sha256 ${digest}")
file(REMOVE_RECURSE "${WORK_DIR}")
