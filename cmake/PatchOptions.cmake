# The patch author's options: what the patch carries, its version and
# names as Windows shows them (its version resource), the file it is
# written to, and how it is signed.
include("${CMAKE_CURRENT_LIST_DIR}/PatchError.cmake")

# patch_option(<name> <type> <default> <help>): a cache option, its
# default kept as <name>_DEFAULT, which the release tests are handed.
function(patch_option name type default help)
  set(${name}_DEFAULT "${default}" PARENT_SCOPE)
  set(${name} "${default}" CACHE ${type} "${help}")
endfunction()

patch_option(PATCH_PAYLOAD FILEPATH "${CMAKE_SOURCE_DIR}/payload/subway.scr"
             "File carried by the patch and written over maps\\subway.scr")
patch_option(PATCH_VERSION STRING 1.0.0 "Version of the patch, X.Y.Z")
patch_option(PATCH_NAME STRING patch "File name of the patch, without .exe")
patch_option(PATCH_PRODUCT_NAME STRING "VELDOR subway.scr patch" "Product name of the patch")
patch_option(PATCH_DESCRIPTION STRING "Replaces maps\\subway.scr of an installed VELDOR"
             "Description of the patch")
patch_option(PATCH_COMPANY STRING "" "Company of the patch's authors (empty: none)")
patch_option(PATCH_COPYRIGHT STRING ""
             "Copyright notice of the patch (empty: \"Copyright (C)\" and the company, if any)")

# Each number is a 16-bit word of the resource's binary version, written
# without leading zeros, which the resource compiler would read as octal.
set(number "(0|[1-9][0-9]*)")
if(NOT PATCH_VERSION MATCHES "^${number}\\.${number}\\.${number}$"
   OR CMAKE_MATCH_1 GREATER 65535 OR CMAKE_MATCH_2 GREATER 65535 OR CMAKE_MATCH_3 GREATER 65535)
  patch_error("PATCH_VERSION is \"${PATCH_VERSION}\": give three numbers from 0 to 65535 "
              "joined by dots, such as 1.0.0")
endif()

# The version resource's lengths are 16-bit; Explorer shows far fewer
# characters than even this limit.
set(PATCH_MAX_TEXT_LENGTH 255)
foreach(option PATCH_PRODUCT_NAME PATCH_DESCRIPTION PATCH_COMPANY PATCH_COPYRIGHT)
  string(LENGTH "${${option}}" length)
  if(length GREATER PATCH_MAX_TEXT_LENGTH)
    patch_error("${option} is ${length} characters long: the version resource takes at most "
                "${PATCH_MAX_TEXT_LENGTH}, give a shorter text")
  endif()
endforeach()
if(PATCH_COPYRIGHT STREQUAL "" AND NOT PATCH_COMPANY STREQUAL "")
  set(PATCH_COPYRIGHT "Copyright (C) ${PATCH_COMPANY}")
  string(LENGTH "${PATCH_COPYRIGHT}" length)
  if(length GREATER PATCH_MAX_TEXT_LENGTH)
    patch_error("PATCH_COMPANY makes the copyright notice \"Copyright (C)\" and the company, "
                "${length} characters long: the version resource takes at most "
                "${PATCH_MAX_TEXT_LENGTH}, give a shorter company or a PATCH_COPYRIGHT")
  endif()
endif()
foreach(option PATCH_PRODUCT_NAME PATCH_DESCRIPTION)
  if("${${option}}" STREQUAL "")
    patch_error("${option} is empty: Windows shows it for the patch, give it a text")
  endif()
endforeach()
# The texts go into the resource script as C strings, read in the
# resource compiler's own code page: plain ASCII keeps them the same
# everywhere, and without a double quote no escaping but the backslash's
# is needed. A semicolon would split them in CMake's lists of arguments.
foreach(option PATCH_PRODUCT_NAME PATCH_DESCRIPTION PATCH_COMPANY PATCH_COPYRIGHT)
  if("${${option}}" MATCHES "[^ -~]|[\";]")
    patch_error("${option} is \"${${option}}\": use printable ASCII characters only, without "
                "a double quote or semicolon (write (C) for the copyright sign)")
  endif()
endforeach()

# The name must stay a plain file name on Windows too, and not be the
# installer's own, which the patch would be written over.
string(REGEX REPLACE "\\.[Ee][Xx][Ee]$" "" name "${PATCH_NAME}")
string(TOLOWER "${name}" lower_name)
# With ".exe" it must fit a file name of the resource and of Linux.
string(LENGTH "${name}" name_length)
math(EXPR max_name_length "${PATCH_MAX_TEXT_LENGTH} - 4")
if(NOT name MATCHES "^[A-Za-z0-9_]([A-Za-z0-9_. +-]*[A-Za-z0-9_+-])?$"
   OR lower_name STREQUAL "installer" OR name_length GREATER max_name_length)
  patch_error("PATCH_NAME is \"${PATCH_NAME}\": give a file name without a folder, of ASCII "
              "letters, digits, blanks and ._+-, at most ${max_name_length} characters (not "
              "\"installer\", the installer's own name)")
endif()
set(PATCH_FILE_NAME "${name}.exe")

# Signing: with a PKCS#12 file the packaging step signs the patch, payload
# and all. The password is read at build time from the file, else from the
# environment variable, and is never kept in the build folder.
patch_option(PATCH_SIGN_PKCS12 FILEPATH ""
             "PKCS#12 file whose certificate and key sign the patch (empty: unsigned)")
patch_option(PATCH_SIGN_PASSWORD_FILE FILEPATH "" "File holding the PKCS#12 file's password")
patch_option(PATCH_SIGN_PASSWORD_ENV STRING PATCH_SIGN_PASSWORD
             "Environment variable holding the PKCS#12 file's password (without a password file)")
patch_option(PATCH_SIGN_TIMESTAMP_URL STRING ""
             "RFC 3161 timestamp server that vouches for the signing time (empty: none)")
patch_option(PATCH_SIGN_TIMEOUT STRING 120
             "Seconds the signer may take, timestamp server included, before the build fails")
if(NOT PATCH_SIGN_TIMEOUT MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$")
  patch_error("PATCH_SIGN_TIMEOUT is \"${PATCH_SIGN_TIMEOUT}\": give a whole number of seconds "
              "from 1 to 999999")
endif()
