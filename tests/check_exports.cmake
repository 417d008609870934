# Compares the shared library's exported symbols with the expected list, and checks that
# each carries the version node VERSION_NODE as its default version (name@@node), which is
# what a program linked against the library records.
# Usage: cmake -DLIBRARY=<file> -DEXPECTED=<list> -DVERSION_NODE=<node> -P check_exports.cmake
if(NOT DEFINED VERSION_NODE OR VERSION_NODE STREQUAL "")
  message(FATAL_ERROR "check_exports.cmake needs -DVERSION_NODE=...")
endif()
execute_process(
  COMMAND nm -D --defined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE symbols
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${symbols}")
set(actual "")
set(unversioned "")
set(has_node FALSE)
foreach(line IN LISTS lines)
  # posix format: name type value size; keep code and data symbols, not the version node.
  if(line MATCHES "^([^ @]+)(@@?[^ ]*)? ([TtDdBbRrWwVvi]) ")
    list(APPEND actual "${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_2 STREQUAL "@@${VERSION_NODE}")
      list(APPEND unversioned "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    endif()
  elseif(line MATCHES "^${VERSION_NODE} A ")
    set(has_node TRUE)
  endif()
endforeach()
list(SORT actual)
if(NOT has_node)
  message(FATAL_ERROR "${LIBRARY} defines no version node ${VERSION_NODE}")
endif()
if(unversioned)
  list(JOIN unversioned "\n  " unversioned)
  message(FATAL_ERROR
    "${LIBRARY} exports symbols without the default version ${VERSION_NODE}:\n  ${unversioned}")
endif()

file(STRINGS ${EXPECTED} expected)
list(SORT expected)

include(${CMAKE_CURRENT_LIST_DIR}/compare_exports.cmake)
ztd_compare_exports("${actual}" "${expected}" ${LIBRARY} ${EXPECTED})
