# The payloads both suites build patches for, by the names the case table
# gives them: the sample script, random bytes, a payload of another length,
# and one of a multiple of 8 bytes, which a signature needs no padding for.
set(TEST_PAYLOADS sample random odd aligned)
get_filename_component(TEST_PAYLOAD_FILE_sample "${CMAKE_CURRENT_LIST_DIR}/../payload/subway.scr"
                       ABSOLUTE)
foreach(name random odd aligned)
  set(TEST_PAYLOAD_FILE_${name} "${CMAKE_CURRENT_LIST_DIR}/data/${name}.bin")
endforeach()
