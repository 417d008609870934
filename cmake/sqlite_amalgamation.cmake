# SQLite for the Windows build, compiled from its amalgamation into a static library that the
# DLL (and any test program that makes its own database file) links in. The sources are not
# part of the repository: scripts/fetch_sqlite.sh fetches and verifies them.
# Defines ztd_sqlite3 and its alias SQLite::SQLite3, the name the Linux build gets from
# find_package(SQLite3).
if(TARGET ztd_sqlite3)
  return()
endif()

set(ZTD_SQLITE_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/win-deps/sqlite" CACHE PATH
    "Folder with SQLite's amalgamation (sqlite3.c, sqlite3.h), from scripts/fetch_sqlite.sh")

foreach(file IN ITEMS sqlite3.c sqlite3.h)
  if(NOT EXISTS "${ZTD_SQLITE_SOURCE_DIR}/${file}")
    message(FATAL_ERROR
      "SQLite's amalgamation is not in ZTD_SQLITE_SOURCE_DIR (${ZTD_SQLITE_SOURCE_DIR}): "
      "${file} is missing. Fetch it with\n"
      "  scripts/fetch_sqlite.sh ${ZTD_SQLITE_SOURCE_DIR}\n"
      "or point -DZTD_SQLITE_SOURCE_DIR=<folder> at a folder that holds sqlite3.c and sqlite3.h.")
  endif()
endforeach()

file(STRINGS "${ZTD_SQLITE_SOURCE_DIR}/sqlite3.h" ztd_sqlite_version_line
     REGEX "^#define SQLITE_VERSION[ \t]+\"[^\"]+\"" LIMIT_COUNT 1)
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" ztd_sqlite_version "${ztd_sqlite_version_line}")
message(STATUS "SQLite ${ztd_sqlite_version} from ${ZTD_SQLITE_SOURCE_DIR}")

add_library(ztd_sqlite3 STATIC "${ZTD_SQLITE_SOURCE_DIR}/sqlite3.c")

# Third-party code: it does not link ztd_warnings (cmake/warnings.cmake), and its own warnings
# are silenced.
target_compile_options(ztd_sqlite3 PRIVATE -w)

target_compile_definitions(ztd_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1         # serialized: the library's stores may live on different threads
  SQLITE_OMIT_LOAD_EXTENSION  # the library never loads extensions
  SQLITE_DQS=0                # "text" is an identifier, never a string literal
)
# The amalgamation uses platform functions beyond strict ISO C.
set_target_properties(ztd_sqlite3 PROPERTIES C_EXTENSIONS ON)
target_include_directories(ztd_sqlite3 PUBLIC "${ZTD_SQLITE_SOURCE_DIR}")

add_library(SQLite::SQLite3 ALIAS ztd_sqlite3)
