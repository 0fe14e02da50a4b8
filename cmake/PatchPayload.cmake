# Packaging: a patch is the installer built for one payload, followed by
# that payload's bytes. The installer knows the payload only by its length
# and CRC-32, which a small source of each patch's own defines; the rest of
# the installer is one library for every payload.
include("${CMAKE_CURRENT_LIST_DIR}/InstallerSources.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/PatchError.cmake")

# Largest payload accepted: 512 MiB. The installer maps the whole patch
# file into its 32-bit address space at once, so the file needs one free
# stretch of addresses that long. Under Wine 8 the large-address-aware
# installer maps patch files of up to about 1.9 GB (about 560 MiB when not
# large-address-aware, Wine's lower 2 GiB being the more crowded). A 32-bit
# Windows without /3GB gives every program 2 GiB whatever its flags, with
# system and injected DLLs scattered through it; 512 MiB leaves room for
# all of them there, and under Wine even without the upper 2 GiB.
set(PATCH_MAX_PAYLOAD_BYTES 536870912)

# patch_check_payload(<payload> <build folder>): stops with a message for
# the patch's author if the payload cannot be packaged in that build
# folder. scripts/build-patch.sh runs it (CheckPayload.cmake) before it
# removes anything, so a refused payload is never deleted.
function(patch_check_payload payload build_dir)
  if(IS_DIRECTORY "${payload}")
    patch_error("The payload ${payload} is a folder: give the file the patch is to carry, not "
                "its folder")
  endif()
  # EXISTS is false for a file that exists but cannot be read as well;
  # test -e asks the file system whether the name is there at all.
  if(NOT EXISTS "${payload}")
    set(there 1)
    if(NOT CMAKE_HOST_WIN32)
      execute_process(COMMAND test -e "${payload}" RESULT_VARIABLE there)
    endif()
    if(NOT there EQUAL 0)
      patch_error("The payload ${payload} does not exist: give the path of the file the patch "
                  "is to carry")
    endif()
    patch_error("The payload ${payload} cannot be read: make it readable for the user who "
                "builds, or copy it somewhere it is")
  endif()
  file(SIZE "${payload}" length)
  if(length EQUAL 0)
    patch_error("The payload ${payload} is empty, and a patch of it would empty the game's "
                "script: give the file with the new content")
  endif()
  if(length GREATER PATCH_MAX_PAYLOAD_BYTES)
    math(EXPR limit_mib "${PATCH_MAX_PAYLOAD_BYTES} / 1048576")
    patch_error("The payload ${payload} is ${length} bytes, over the limit of "
                "${PATCH_MAX_PAYLOAD_BYTES} bytes (${limit_mib} MiB): the installer maps the "
                "whole patch into its 32-bit address space at once. Give a smaller payload")
  endif()
  # Packaging deletes and rewrites what lies in the build folder, so its
  # input must lie elsewhere. The folder may not exist yet: its nearest
  # existing parent is resolved, so that file(REAL_PATH) is given only
  # paths that exist.
  file(REAL_PATH "${payload}" real_payload)
  set(existing "${build_dir}")
  set(rest "")
  while(NOT EXISTS "${existing}")
    get_filename_component(name "${existing}" NAME)
    get_filename_component(existing "${existing}" DIRECTORY)
    set(rest "/${name}${rest}")
  endwhile()
  file(REAL_PATH "${existing}" real_build_dir)
  string(APPEND real_build_dir "${rest}")
  cmake_path(IS_PREFIX real_build_dir "${real_payload}" NORMALIZE inside)
  if(inside)
    patch_error("The payload ${payload} lies in the build folder ${build_dir}, whose "
                "outputs each build deletes and rewrites: move it out, or build in another "
                "folder")
  endif()
endfunction()

# Sets <prefix>_LENGTH and <prefix>_CRC32 (as 0x........) for a payload
# file that patch_check_payload accepted.
function(patch_payload_info payload prefix)
  file(SIZE "${payload}" length)
  # A payload given through a symbolic link is read as the file it names:
  # the archive step would store the link itself.
  file(REAL_PATH "${payload}" payload)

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

# patch_identity_source(<payload> <folder> <variable>): writes the source
# that defines the payload's length and CRC-32 (installer/payload_identity.h)
# into <folder>, sets <variable> to its path, and PAYLOAD_LENGTH and
# PAYLOAD_CRC32 as patch_payload_info does.
function(patch_identity_source payload folder variable)
  patch_payload_info("${payload}" PAYLOAD)
  configure_file("${INSTALLER_SOURCE_DIR}/payload_identity.cpp.in"
                 "${folder}/payload_identity.cpp" @ONLY)
  set(${variable} "${folder}/payload_identity.cpp" PARENT_SCOPE)
  set(PAYLOAD_LENGTH ${PAYLOAD_LENGTH} PARENT_SCOPE)
  set(PAYLOAD_CRC32 ${PAYLOAD_CRC32} PARENT_SCOPE)
endfunction()

# The installers and patches the last configure step of this build folder
# set out to write, one a line. Each configure step first deletes them, so
# a build that then fails leaves no patch of an earlier run behind, which
# could be taken for the new one.
set(PATCH_OUTPUTS_LIST "${CMAKE_BINARY_DIR}/patch-outputs.txt")

function(patch_remove_earlier_outputs)
  if(EXISTS "${PATCH_OUTPUTS_LIST}")
    file(STRINGS "${PATCH_OUTPUTS_LIST}" listed)
    # Only files inside this build folder are taken from the list, and
    # never the payload asked for: patch_check_payload refuses that one.
    set(earlier "")
    get_filename_component(payload "${PATCH_PAYLOAD}" ABSOLUTE)
    foreach(output IN LISTS listed)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${output}" NORMALIZE inside)
      if(inside AND NOT output STREQUAL payload)
        list(APPEND earlier "${output}")
      endif()
    endforeach()
    # file(REMOVE) says nothing of a file it could not delete.
    file(REMOVE ${earlier} "${PATCH_OUTPUTS_LIST}")
    foreach(output IN LISTS earlier ITEMS "${PATCH_OUTPUTS_LIST}")
      if(EXISTS "${output}")
        patch_error("Cannot remove ${output}, written by an earlier build (perhaps as another "
                    "user, such as root): remove it, or build into another folder")
      endif()
    endforeach()
  endif()
endfunction()

set(PATCH_SIGN_ARGUMENTS SIGN_PKCS12 SIGN_PASSWORD_FILE SIGN_PASSWORD_ENV SIGN_TIMESTAMP_URL)

# add_patch(<target> PAYLOAD <file> PATCH_FILE <path>
#           [SIGN_PKCS12 <file> [SIGN_PASSWORD_FILE <file> | SIGN_PASSWORD_ENV <name>]
#            [SIGN_TIMESTAMP_URL <url>]])
# Builds the installer <target> for <file>, beside <path>, and writes the
# packaged patch to <path>, signed with the certificate and key of the
# PKCS#12 file if one is given. The installer is installer_main and
# installer_library (the top-level CMakeLists.txt) linked with its
# resources and <target>_identity, an object library that defines the
# payload's length and CRC-32 (installer/payload_identity.h) and that other
# programs carrying the same payload may link too. Its version resource
# holds the version and names set by PatchOptions.cmake.
function(add_patch target)
  cmake_parse_arguments(arg "" "PAYLOAD;PATCH_FILE;${PATCH_SIGN_ARGUMENTS}" "" ${ARGN})
  get_filename_component(payload "${arg_PAYLOAD}" ABSOLUTE)
  get_filename_component(patch_dir "${arg_PATCH_FILE}" DIRECTORY)
  get_filename_component(patch_file_name "${arg_PATCH_FILE}" NAME)
  set(installer_file "${patch_dir}/${target}${CMAKE_EXECUTABLE_SUFFIX}")

  patch_check_payload("${payload}" "${CMAKE_BINARY_DIR}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${payload}")

  set(config_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-config")
  patch_identity_source("${payload}" "${config_dir}" identity)
  add_library(${target}_identity OBJECT "${identity}")
  target_include_directories(${target}_identity PUBLIC "${INSTALLER_SOURCE_DIR}")
  target_link_libraries(${target}_identity PRIVATE installer_options)

  # C strings for the resource script, each defined only when not empty.
  foreach(option PATCH_PRODUCT_NAME PATCH_DESCRIPTION PATCH_COMPANY PATCH_COPYRIGHT)
    string(REPLACE "\\" "\\\\" text "${${option}}")
    set(define_${option})
    if(NOT text STREQUAL "")
      set(define_${option} "#define ${option} \"${text}\"")
    endif()
  endforeach()
  configure_file("${INSTALLER_SOURCE_DIR}/version.h.in" "${config_dir}/version.h" @ONLY)

  add_executable(${target} ${INSTALLER_EXE_SOURCES})
  target_include_directories(${target} PRIVATE "${config_dir}" "${INSTALLER_SOURCE_DIR}")
  # The resource compiler reads the manifest and the version header, but no
  # dependency scan sees them.
  set_property(SOURCE "${INSTALLER_SOURCE_DIR}/installer.rc" APPEND PROPERTY
               OBJECT_DEPENDS "${INSTALLER_SOURCE_DIR}/installer.manifest"
                              "${config_dir}/version.h")
  target_link_libraries(${target} PRIVATE installer_main installer_library ${target}_identity
                        installer_options)
  # A generator expression keeps multi-configuration generators from adding
  # a folder per configuration, so the installer's path is known here.
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "$<1:${patch_dir}>")

  # Signing happens in the packaging step, after the payload is appended,
  # so that the signature covers it. Only the name of the password's
  # variable or file reaches the build files, never the password.
  set(signing)
  set(signing_inputs)
  if(arg_SIGN_PKCS12)
    foreach(input SIGN_PKCS12 SIGN_PASSWORD_FILE)
      if(arg_${input})
        get_filename_component(arg_${input} "${arg_${input}}" ABSOLUTE)
        if(NOT EXISTS "${arg_${input}}" OR IS_DIRECTORY "${arg_${input}}")
          patch_error("The signing file ${arg_${input}} is not a readable file: give the "
                      "path of the PKCS#12 file and of the file holding its password")
        endif()
        list(APPEND signing_inputs "${arg_${input}}")
      endif()
    endforeach()
    if(CMAKE_HOST_WIN32)
      set(signer_option PATCH_SIGNTOOL)
      set(signer_program signtool)
      set(hint "build from a Developer Command Prompt, or set PATCH_SIGNTOOL")
      list(APPEND signing_inputs "${PROJECT_SOURCE_DIR}/cmake/SignWithSigntool.ps1")
    else()
      set(signer_option PATCH_OSSLSIGNCODE)
      set(signer_program osslsigncode)
      set(hint "install it (scripts/install-deps.sh --sign), or set PATCH_OSSLSIGNCODE")
    endif()
    # Only a signer the author names is kept; one found on the PATH is
    # looked up afresh at each configure step, so that neither a changed
    # PATH nor a signer removed since is hidden by an earlier build's.
    set(signer "${${signer_option}}")
    if(NOT signer)
      find_program(patch_found_signer ${signer_program})
      set(signer "${patch_found_signer}")
      unset(patch_found_signer CACHE)
      if(NOT signer)
        patch_error("The patch is to be signed, but no ${signer_program} was found on the PATH: "
                    "${hint}")
      endif()
    endif()
    # A signer that is not there, or cannot be run, is named now, not by
    # its failure to sign; the file itself tells which.
    if(NOT EXISTS "${signer}" OR IS_DIRECTORY "${signer}")
      patch_error("The signer ${signer} is not a file that exists: ${hint} to one that does")
    endif()
    set(runs 0)
    if(NOT CMAKE_HOST_WIN32)
      execute_process(COMMAND "${signer}" --version RESULT_VARIABLE runs OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT runs EQUAL 0)
      patch_error("The signer ${signer} is there but cannot be run: ${hint} to one that runs")
    endif()
    set(signing "-DSIGNER=${signer}" "-DSIGN_PKCS12=${arg_SIGN_PKCS12}"
        "-DSIGN_PASSWORD_FILE=${arg_SIGN_PASSWORD_FILE}"
        "-DSIGN_PASSWORD_ENV=${arg_SIGN_PASSWORD_ENV}"
        "-DSIGN_TIMESTAMP_URL=${arg_SIGN_TIMESTAMP_URL}" "-DSIGN_TIMEOUT=${PATCH_SIGN_TIMEOUT}"
        "-DSIGN_DESCRIPTION=${PATCH_PRODUCT_NAME}")
  endif()

  add_custom_command(
    OUTPUT "${arg_PATCH_FILE}"
    COMMAND "${CMAKE_COMMAND}" "-DINSTALLER=$<TARGET_FILE:${target}>" "-DPAYLOAD=${payload}"
            "-DOUTPUT=${arg_PATCH_FILE}" ${signing}
            -P "${PROJECT_SOURCE_DIR}/cmake/PackagePatch.cmake"
    DEPENDS ${target} "${payload}" "${PROJECT_SOURCE_DIR}/cmake/PackagePatch.cmake"
            ${signing_inputs}
    COMMENT "Packaging ${arg_PATCH_FILE}"
    VERBATIM)
  add_custom_target(${target}_patch ALL DEPENDS "${arg_PATCH_FILE}")
  # Listed before the build writes them, the file the signer reads among
  # them, so that the next configure step removes them whatever stopped
  # this build.
  file(APPEND "${PATCH_OUTPUTS_LIST}" "${installer_file}\n${arg_PATCH_FILE}\n")
  if(arg_SIGN_PKCS12 AND NOT CMAKE_HOST_WIN32)
    file(APPEND "${PATCH_OUTPUTS_LIST}" "${arg_PATCH_FILE}.unsigned\n")
  endif()
  message(STATUS "${target}: payload ${payload}, ${PAYLOAD_LENGTH} bytes, CRC-32 ${PAYLOAD_CRC32}")
endfunction()
