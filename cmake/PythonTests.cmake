# The tests' Python: Debian's own interpreter, whose python3-pefile only it
# finds, whatever else is first on the PATH; and the repository's root
# first on the module path of every test of the directory that includes
# this file (before any path a test sets itself), so that the tests'
# scripts import the shared package, patchtools/. ENVIRONMENT_MODIFICATION
# came with CMake 3.22; the patch alone builds with 3.20.
if(CMAKE_VERSION VERSION_LESS 3.22)
  message(FATAL_ERROR "the tests need CMake 3.22 or later; this is ${CMAKE_VERSION}")
endif()
if(EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
get_filename_component(PATCHTOOLS_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Run at the end of the including directory, once all its tests are added.
function(set_python_module_path)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "PYTHONPATH=path_list_prepend:${PATCHTOOLS_ROOT}")
  endif()
endfunction()
cmake_language(DEFER CALL set_python_module_path)
