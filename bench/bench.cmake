# The benchmark's own programs (bench/bench.py), built with the installer's
# options, only when asked for by name, into bench/ in the build tree: the
# empty programs it measures the patch against, one of them showing a
# message box; the floor, which does only the unavoidable work for this
# build's payload; the copy by CopyFileW, which shows the installer's one
# box as well; and the program that keeps Wine's desktop up meanwhile.
add_executable(bench_empty EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/empty.cpp")

add_executable(bench_empty_notice EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/empty.cpp")
target_compile_definitions(bench_empty_notice PRIVATE SHOW_NOTICE)

add_executable(bench_floor EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/floor.cpp")
# The payload's length, as the installer knows it.
target_link_libraries(bench_floor PRIVATE installer_identity)
# The game's key, value and script path (game.txt), as wide string literals
# GAME_KEY, GAME_VALUE and GAME_SCRIPT.
file(STRINGS "${PROJECT_SOURCE_DIR}/game.txt" game_lines REGEX "^(key|value|script) ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/game.txt")
foreach(line IN LISTS game_lines)
  string(REGEX MATCH "^([a-z]+) +(.*[^ ])" _ "${line}")
  string(TOUPPER "${CMAKE_MATCH_1}" fact)
  string(REPLACE "\\" "\\\\" text "${CMAKE_MATCH_2}")
  target_compile_definitions(bench_floor PRIVATE "GAME_${fact}=L\"${text}\"")
endforeach()

add_executable(bench_copy EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/copy.cpp")

add_executable(bench_desktop EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/desktop.cpp")

# The CRC-32 alone: the installer's crc32.cpp, from its library, timed over
# a file in memory.
add_executable(bench_crc EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/crc.cpp")
target_include_directories(bench_crc PRIVATE "${INSTALLER_SOURCE_DIR}")
target_link_libraries(bench_crc PRIVATE installer_library)

foreach(target bench_empty bench_empty_notice bench_floor bench_copy bench_desktop bench_crc)
  target_link_libraries(${target} PRIVATE installer_options)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endforeach()

# The report's page and picture, from made-up results, and the session's
# keeping of what it measured when runs fail, with made-up runs: with the
# tests, as nothing else runs them between two benchmark sessions.
if(BUILD_TESTING)
  include("${PROJECT_SOURCE_DIR}/cmake/PythonTests.cmake")
  add_test(NAME bench.report COMMAND "${Python3_EXECUTABLE}"
           "${CMAKE_CURRENT_LIST_DIR}/report_test.py")
  add_test(NAME bench.session COMMAND "${Python3_EXECUTABLE}"
           "${CMAKE_CURRENT_LIST_DIR}/bench_test.py")
endif()
