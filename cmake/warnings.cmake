# The warnings our own code is held to, on an interface target that only our own targets link:
# third-party code (GoogleTest built from source, SQLite's amalgamation) keeps its own flags.
# Warnings are errors only when ZTD_WERROR is on, as in CI (scripts/test.sh): a user's build
# with a newer or another compiler must not fail on a warning we have not seen yet.
if(TARGET ztd_warnings)
  return()
endif()

add_library(ztd_warnings INTERFACE)
# One list for GCC and Clang: both take these.
target_compile_options(ztd_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow
  $<$<BOOL:${ZTD_WERROR}>:-Werror>
)
