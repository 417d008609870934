# Compares the export table of the Windows DLL (ordinal and name of every entry) with the
# expected list, exactly: a missing, extra, renamed (a decorated name such as ZTD_Open@16) or
# renumbered export fails.
# Usage: cmake -DOBJDUMP=<i686-w64-mingw32-objdump> -DLIBRARY=<dll> -DEXPECTED=<list>
#              -P check_dll_exports.cmake
# The list has one "ordinal name" per line.
cmake_minimum_required(VERSION 3.25)

foreach(variable IN ITEMS OBJDUMP LIBRARY EXPECTED)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "check_dll_exports.cmake needs -D${variable}=...")
  endif()
endforeach()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "no such DLL: ${LIBRARY}")
endif()

execute_process(
  COMMAND "${OBJDUMP}" -p "${LIBRARY}"
  OUTPUT_VARIABLE dump
  ERROR_VARIABLE dump_error
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed (${result}):\n${dump_error}")
endif()

# A list element may not hold ';' or '[', which the table lines do; neither matters here.
string(REPLACE ";" " " dump "${dump}")
string(REPLACE "[" "<" dump "${dump}")
string(REPLACE "]" ">" dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

set(base "")
set(address_ordinals "")  # every entry of the export address table, named or not
set(named "")             # "ordinal name" of every entry of the name table
set(section "")
set(names_biased FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^Ordinal Base[ \t]+([0-9]+)")
    set(base "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Export Address Table -- Ordinal Base")
    set(section address)
  elseif(line MATCHES "^<Ordinal/Name Pointer> Table")
    set(section names)
    # binutils 2.40 prints the unbiased index here; later releases print the ordinal itself
    # and say so in this heading.
    if(line MATCHES "Ordinal Base")
      set(names_biased TRUE)
    endif()
  elseif(line MATCHES "^[ \t]*$")
    set(section "")
  elseif(section STREQUAL "address" AND line MATCHES "\\+base< *([0-9]+)>")
    list(APPEND address_ordinals "${CMAKE_MATCH_1}")
  elseif(section STREQUAL "names" AND line MATCHES "^[ \t]*< *([0-9]+)> +([^ \t]+)")
    list(APPEND named "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  endif()
endforeach()

if(base STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} has no export table (objdump -p shows no Ordinal Base)")
endif()

set(actual "")
set(named_ordinals "")
foreach(entry IN LISTS named)
  string(REGEX MATCH "^([0-9]+) (.*)$" _ "${entry}")
  set(ordinal "${CMAKE_MATCH_1}")
  if(NOT names_biased)
    math(EXPR ordinal "${ordinal} + ${base}")
  endif()
  list(APPEND actual "${ordinal} ${CMAKE_MATCH_2}")
  list(APPEND named_ordinals "${ordinal}")
endforeach()
# An address table entry that no name points to is an export by ordinal alone.
foreach(ordinal IN LISTS address_ordinals)
  if(NOT ordinal IN_LIST named_ordinals)
    list(APPEND actual "${ordinal} <exported by ordinal only>")
  endif()
endforeach()

file(STRINGS "${EXPECTED}" expected_lines)
set(expected "")
foreach(line IN LISTS expected_lines)
  string(STRIP "${line}" line)
  if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
    string(REGEX REPLACE "[ \t]+" " " line "${line}")
    list(APPEND expected "${line}")
  endif()
endforeach()

list(SORT actual COMPARE NATURAL)
list(SORT expected COMPARE NATURAL)
include(${CMAKE_CURRENT_LIST_DIR}/../compare_exports.cmake)
ztd_compare_exports("${actual}" "${expected}" ${LIBRARY} ${EXPECTED})
