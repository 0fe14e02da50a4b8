# The benchmark's yardsticks (bench/bench.py): empty programs built with the
# installer's options, one of them showing a message box. Built only when
# asked for by name, into bench/ in the build tree.
add_executable(bench_empty EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/empty.cpp")

add_executable(bench_empty_notice EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/empty.cpp")
target_compile_definitions(bench_empty_notice PRIVATE SHOW_NOTICE)

foreach(target bench_empty bench_empty_notice)
  target_link_libraries(${target} PRIVATE installer_options)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endforeach()
