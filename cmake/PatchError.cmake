# patch_error(<text>...): stops the configure step or the packaging with a
# message for the patch's author, saying what is wrong and what to do; the
# pieces of text are joined. scripts/build-patch.sh names a file in
# PATCH_ERROR_FILE and shows the text from there as its last line, without
# CMake's call stack around it.
function(patch_error)
  # Piece by piece, as ARGV would split a piece holding a semicolon.
  set(text "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND text "${ARGV${i}}")
  endforeach()
  if(NOT "$ENV{PATCH_ERROR_FILE}" STREQUAL "")
    file(WRITE "$ENV{PATCH_ERROR_FILE}" "${text}\n")
  endif()
  message(FATAL_ERROR "${text}")
endfunction()
