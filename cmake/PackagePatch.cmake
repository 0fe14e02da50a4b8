# cmake -DINSTALLER=<exe> -DPAYLOAD=<file> -DOUTPUT=<patch>
#       [-DSIGNER=<osslsigncode or signtool> -DSIGN_PKCS12=<file> -DSIGN_DESCRIPTION=<text>
#        [-DSIGN_PASSWORD_FILE=<file>] [-DSIGN_PASSWORD_ENV=<variable>]
#        [-DSIGN_TIMESTAMP_URL=<url>] [-DSIGN_TIMEOUT=<seconds>]]
#       -P PackagePatch.cmake
# Writes the installer followed directly by the payload, nothing between,
# and signs the result if a PKCS#12 file is given. The password comes from
# the file, else from the environment variable; with neither, the PKCS#12
# file has none. The signer gets SIGN_TIMEOUT seconds (default 120), so a
# timestamp server that never answers cannot hold the build. A failure
# leaves no patch file.
cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/PatchError.cmake")

# file(REAL_PATH) is given only paths that exist (CMake 3.28 on warns of
# others): a patch not written yet is its resolved folder and its name.
if(EXISTS "${OUTPUT}" OR IS_SYMLINK "${OUTPUT}")
  file(REAL_PATH "${OUTPUT}" real_output)
else()
  get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
  get_filename_component(output_name "${OUTPUT}" NAME)
  file(REAL_PATH "${output_dir}" real_output)
  string(APPEND real_output "/${output_name}")
endif()
foreach(input INSTALLER PAYLOAD)
  file(REAL_PATH "${${input}}" real_input)
  if(real_input STREQUAL real_output)
    patch_error("The patch ${OUTPUT} would be written over its own input: give the patch "
                "another name or the payload another place")
  endif()
endforeach()

# The signer reads one file and writes another, so a patch to be signed is
# first packaged beside its final name.
set(packaged "${OUTPUT}")
if(SIGN_PKCS12 AND NOT CMAKE_HOST_WIN32)
  set(packaged "${OUTPUT}.unsigned")
endif()
file(REMOVE "${OUTPUT}" "${packaged}")

# CMake strings cannot hold NUL bytes, so cmake -E cat does the copying.
execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${INSTALLER}" "${PAYLOAD}"
                OUTPUT_FILE "${packaged}" RESULT_VARIABLE result)

file(SIZE "${INSTALLER}" installer_length)
file(SIZE "${PAYLOAD}" payload_length)
math(EXPR expected "${installer_length} + ${payload_length}")
if(EXISTS "${packaged}")
  file(SIZE "${packaged}" output_length)
endif()
if(NOT result EQUAL 0 OR NOT output_length EQUAL expected)
  file(REMOVE "${packaged}")
  patch_error("Could not write ${packaged}: check the free space and the rights in the build "
              "folder")
endif()

if(NOT SIGN_PKCS12)
  return()
endif()

if(SIGN_PASSWORD_ENV AND NOT SIGN_PASSWORD_FILE AND NOT DEFINED ENV{${SIGN_PASSWORD_ENV}})
  file(REMOVE "${packaged}")
  patch_error("The environment variable ${SIGN_PASSWORD_ENV} is not set: set it to the password "
              "of ${SIGN_PKCS12} (empty if it has none) for the build, or give a password file")
endif()

if(NOT SIGN_TIMEOUT)
  set(SIGN_TIMEOUT 120)
endif()
if(SIGN_TIMESTAMP_URL)
  message(STATUS "Signing ${OUTPUT}: waiting at most ${SIGN_TIMEOUT} s for the timestamp server "
                 "${SIGN_TIMESTAMP_URL}")
endif()
# The signer's output is kept, shown and searched for its reason if it fails.
set(capture TIMEOUT ${SIGN_TIMEOUT} OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(CMAKE_HOST_WIN32)
  # signtool takes a password only on its command line (/p), so the
  # script imports the PKCS#12 file into the user's certificate store for
  # the signing, names the certificate by its thumbprint, and deletes it
  # and its key afterwards.
  set(arguments -SignTool "${SIGNER}" -Pkcs12 "${SIGN_PKCS12}" -Description "${SIGN_DESCRIPTION}"
      -File "${OUTPUT}")
  if(SIGN_PASSWORD_FILE)
    list(APPEND arguments -PasswordFile "${SIGN_PASSWORD_FILE}")
  elseif(SIGN_PASSWORD_ENV)
    list(APPEND arguments -PasswordEnv "${SIGN_PASSWORD_ENV}")
  endif()
  if(SIGN_TIMESTAMP_URL)
    list(APPEND arguments -TimestampUrl "${SIGN_TIMESTAMP_URL}")
  endif()
  execute_process(COMMAND powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass
                          -File "${CMAKE_CURRENT_LIST_DIR}/SignWithSigntool.ps1" ${arguments}
                  RESULT_VARIABLE result ${capture})
else()
  set(command "${SIGNER}" sign -pkcs12 "${SIGN_PKCS12}" -h sha256 -n "${SIGN_DESCRIPTION}")
  if(SIGN_TIMESTAMP_URL)
    list(APPEND command -ts "${SIGN_TIMESTAMP_URL}")
  endif()
  set(files -in "${packaged}" -out "${OUTPUT}")
  if(SIGN_PASSWORD_FILE)
    execute_process(COMMAND ${command} -readpass "${SIGN_PASSWORD_FILE}" ${files}
                    RESULT_VARIABLE result ${capture})
  elseif(SIGN_PASSWORD_ENV AND NOT "$ENV{${SIGN_PASSWORD_ENV}}" STREQUAL "")
    # The password reaches the signer through a pipe: on no command line
    # and in no file. Every osslsigncode reads a file name after -readpass;
    # only from 2.9 on does "-" stand for the standard input.
    execute_process(COMMAND printenv "${SIGN_PASSWORD_ENV}"
                    COMMAND ${command} -readpass /dev/stdin ${files}
                    RESULTS_VARIABLE results ${capture})
    list(GET results -1 result)
  else()
    execute_process(COMMAND ${command} ${files} RESULT_VARIABLE result ${capture})
  endif()
  file(REMOVE "${packaged}")
endif()
string(STRIP "${said}" said)
if(NOT said STREQUAL "")
  message("${said}")
endif()

if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  if(result MATCHES "timeout")
    if(SIGN_TIMESTAMP_URL)
      set(waited "the timestamp server ${SIGN_TIMESTAMP_URL}")
    else()
      set(waited "the signer")
    endif()
    patch_error("Signing ${OUTPUT} took over ${SIGN_TIMEOUT} s, waiting for ${waited}: check "
                "that it answers or give another, or allow longer with PATCH_SIGN_TIMEOUT")
  endif()
  # The file itself tells a signer gone since the configure step from one
  # that did not run to its end.
  if(NOT CMAKE_HOST_WIN32 AND (NOT EXISTS "${SIGNER}" OR IS_DIRECTORY "${SIGNER}"))
    patch_error("The signer ${SIGNER} is no longer there: install it again or name one that "
                "runs (PATCH_OSSLSIGNCODE), and build again")
  endif()
  if(NOT result MATCHES "^[0-9]+$")
    patch_error("The signer ${SIGNER} did not run to its end (${result}): install it again or "
                "name one that runs (PATCH_OSSLSIGNCODE, on Windows PATCH_SIGNTOOL), and build "
                "again")
  endif()
  # The signer's reason is its first line that is neither OpenSSL's error
  # stack ("<hex>:error:...") nor progress.
  set(reason "")
  string(REPLACE "\n" ";" lines "${said}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9A-Fa-f]+:error:|^Connecting to |^Failed$|^[ \t\r]*$")
      string(STRIP "${line}" reason)
      break()
    endif()
  endforeach()
  if(reason STREQUAL "")
    set(reason "status ${result}")
  endif()
  patch_error("Signing ${OUTPUT} with ${SIGN_PKCS12} failed: the signer says \"${reason}\"; "
              "check the file, its password and the timestamp server")
endif()

# Without a timestamp the signature is valid only while the certificate is:
# say until when, from the certificate's notAfter.
if(NOT SIGN_TIMESTAMP_URL AND NOT CMAKE_HOST_WIN32)
  if(SIGN_PASSWORD_FILE)
    set(passin "file:${SIGN_PASSWORD_FILE}")
  elseif(SIGN_PASSWORD_ENV AND DEFINED ENV{${SIGN_PASSWORD_ENV}})
    set(passin "env:${SIGN_PASSWORD_ENV}")
  else()
    set(passin "pass:")
  endif()
  execute_process(COMMAND openssl pkcs12 -in "${SIGN_PKCS12}" -nokeys -clcerts -passin "${passin}"
                  COMMAND openssl x509 -noout -enddate -dateopt iso_8601
                  OUTPUT_VARIABLE end ERROR_QUIET RESULTS_VARIABLE results)
  if(end MATCHES "notAfter=([0-9-]+)")
    set(end "on ${CMAKE_MATCH_1}")
  else()
    set(end "on the date it ends (openssl could not read it here)")
  endif()
  message(STATUS "Signed ${OUTPUT} without a timestamp: the signature ends with the "
                 "certificate, ${end}; a timestamp server keeps it valid beyond that")
endif()
