# Packaging: a patch is the installer built for one payload, followed by
# that payload's bytes. The installer knows the payload only by its length
# and CRC-32, both compiled in from the file given here.
include("${CMAKE_CURRENT_LIST_DIR}/InstallerSources.cmake")

# Largest payload accepted: 512 MiB. The installer maps the whole patch
# file into its 32-bit address space at once, so the file needs one free
# stretch of addresses that long. Under Wine 8 the large-address-aware
# installer maps patch files of up to about 1.9 GB (about 560 MiB when not
# large-address-aware, Wine's lower 2 GiB being the more crowded). A 32-bit
# Windows without /3GB gives every program 2 GiB whatever its flags, with
# system and injected DLLs scattered through it; 512 MiB leaves room for
# all of them there, and under Wine even without the upper 2 GiB.
set(PATCH_MAX_PAYLOAD_BYTES 536870912)

# Sets <prefix>_LENGTH and <prefix>_CRC32 (as 0x........) for a payload
# file, or stops the configure step if it cannot be packaged.
function(patch_payload_info payload prefix)
  if(NOT EXISTS "${payload}" OR IS_DIRECTORY "${payload}")
    message(FATAL_ERROR "Payload file not found: ${payload}")
  endif()
  file(SIZE "${payload}" length)
  if(length EQUAL 0)
    message(FATAL_ERROR "Payload file is empty: ${payload}")
  endif()
  if(length GREATER PATCH_MAX_PAYLOAD_BYTES)
    message(FATAL_ERROR "Payload file is ${length} bytes, too large: the installer maps "
                        "the whole patch into its 32-bit address space and takes a payload "
                        "of at most ${PATCH_MAX_PAYLOAD_BYTES} bytes (512 MiB): ${payload}")
  endif()

  # CMake has no CRC-32 of its own, but a gzip stream ends with the CRC-32
  # of its input (little-endian), followed by the input's length.
  set(gz "${CMAKE_CURRENT_BINARY_DIR}/payload-crc.gz")
  file(ARCHIVE_CREATE OUTPUT "${gz}" PATHS "${payload}" FORMAT raw COMPRESSION GZip
       COMPRESSION_LEVEL 1)
  file(SIZE "${gz}" gz_length)
  math(EXPR crc_offset "${gz_length} - 8")
  file(READ "${gz}" crc_hex OFFSET ${crc_offset} LIMIT 4 HEX)
  file(REMOVE "${gz}")
  string(REGEX REPLACE "^(..)(..)(..)(..)$" "0x\\4\\3\\2\\1" crc "${crc_hex}")

  set(${prefix}_LENGTH ${length} PARENT_SCOPE)
  set(${prefix}_CRC32 ${crc} PARENT_SCOPE)
endfunction()

# add_patch(<target> PAYLOAD <file> PATCH_FILE <path>)
# Builds the installer <target> for <file> and writes the packaged patch.
function(add_patch target)
  cmake_parse_arguments(arg "" "PAYLOAD;PATCH_FILE" "" ${ARGN})
  get_filename_component(payload "${arg_PAYLOAD}" ABSOLUTE)
  patch_payload_info("${payload}" PAYLOAD)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${payload}")

  set(config_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-config")
  configure_file("${INSTALLER_SOURCE_DIR}/payload_config.h.in"
                 "${config_dir}/payload_config.h" @ONLY)

  add_executable(${target} ${INSTALLER_EXE_SOURCES} ${INSTALLER_LIBRARY_SOURCES})
  target_include_directories(${target} PRIVATE "${config_dir}" "${INSTALLER_SOURCE_DIR}")
  # The resource compiler reads the manifest, but no dependency scan sees it.
  set_property(SOURCE "${INSTALLER_SOURCE_DIR}/installer.rc" APPEND PROPERTY
               OBJECT_DEPENDS "${INSTALLER_SOURCE_DIR}/installer.manifest")
  target_link_libraries(${target} PRIVATE installer_options)

  add_custom_command(
    OUTPUT "${arg_PATCH_FILE}"
    COMMAND "${CMAKE_COMMAND}" "-DINSTALLER=$<TARGET_FILE:${target}>" "-DPAYLOAD=${payload}"
            "-DOUTPUT=${arg_PATCH_FILE}" -P "${PROJECT_SOURCE_DIR}/cmake/PackagePatch.cmake"
    DEPENDS ${target} "${payload}" "${PROJECT_SOURCE_DIR}/cmake/PackagePatch.cmake"
    COMMENT "Packaging ${arg_PATCH_FILE}"
    VERBATIM)
  add_custom_target(${target}_patch ALL DEPENDS "${arg_PATCH_FILE}")
  message(STATUS "${target}: payload ${payload}, ${PAYLOAD_LENGTH} bytes, CRC-32 ${PAYLOAD_CRC32}")
endfunction()
