# The Fingerprints table of each engine has one home, schema/<engine>.sql. This makes
# ztd_schema.h from those files: ZTD_SQLITE_SCHEMA and ZTD_POSTGRES_SCHEMA, each the whole
# file as a C string literal, for the tool, the benchmark and the C and C++ tests. Targets
# link ztd_fingerprint_schema for its include folder; Python reads the files themselves.
set(ZTD_SCHEMA_DIR ${PROJECT_SOURCE_DIR}/schema)
set(ZTD_SCHEMA_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/schema)
# The variables above are set in every folder that includes this; the rest is done once.
include_guard(GLOBAL)

# The text of `file` as the lines of a C string literal, in `out`.
function(ztd_schema_literal file out)
  file(READ ${file} text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" "\\n\" \\\n    \"" text "${text}")
  set(${out} "\"${text}\\n\"" PARENT_SCOPE)
  # An edit of the file configures the build again.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endfunction()

ztd_schema_literal(${ZTD_SCHEMA_DIR}/sqlite.sql ZTD_SQLITE_SCHEMA_LITERAL)
ztd_schema_literal(${ZTD_SCHEMA_DIR}/postgres.sql ZTD_POSTGRES_SCHEMA_LITERAL)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ztd_schema.h.in ${ZTD_SCHEMA_INCLUDE_DIR}/ztd_schema.h
  @ONLY)

add_library(ztd_fingerprint_schema INTERFACE)
target_include_directories(ztd_fingerprint_schema INTERFACE ${ZTD_SCHEMA_INCLUDE_DIR})
