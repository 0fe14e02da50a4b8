# The tables-only test patch links a crc32.cpp of its own, compiled to take
# the slicing-by-8 path whatever the processor, in front of the installer's
# library: its code must ask the processor nothing (no cpuid), where the
# release installer's asks it once.
#   cmake -DOBJDUMP=... -DINSTALLER=installer.exe -DTABLES=installer_tables.exe -P tables_only.cmake
foreach(exe INSTALLER TABLES)
  execute_process(COMMAND "${OBJDUMP}" -d "${${exe}}" OUTPUT_VARIABLE code RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} cannot read ${${exe}}")
  endif()
  string(REGEX MATCHALL "\tcpuid" found "${code}")
  list(LENGTH found count_${exe})
endforeach()
if(NOT count_INSTALLER EQUAL 1)
  message(FATAL_ERROR "${INSTALLER} has ${count_INSTALLER} cpuid instructions, not 1")
endif()
if(NOT count_TABLES EQUAL 0)
  message(FATAL_ERROR "${TABLES} asks the processor (${count_TABLES} cpuid): it links the "
                      "library's crc32.cpp, not its own tables-only one")
endif()
