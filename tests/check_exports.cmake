# Compares the shared library's exported symbols with the expected list.
# Usage: cmake -DLIBRARY=<file> -DEXPECTED=<list> -P check_exports.cmake
execute_process(
  COMMAND nm -D --defined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE symbols
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${symbols}")
set(actual "")
foreach(line IN LISTS lines)
  # posix format: name type value size; keep code and data symbols, not the version node.
  if(line MATCHES "^([^ ]+) ([TtDdBbRrWwVvi]) ")
    list(APPEND actual "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT actual)

file(STRINGS ${EXPECTED} expected)
list(SORT expected)

include(${CMAKE_CURRENT_LIST_DIR}/compare_exports.cmake)
ztd_compare_exports("${actual}" "${expected}" ${LIBRARY} ${EXPECTED})
