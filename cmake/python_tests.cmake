# What the Python tests share: the system's python3 (Debian's packages are installed for it,
# not for another python3 that may come first on PATH), the modules they import, and the
# environment that loads the library, under the sanitizers too.

option(ZTD_REQUIRE_PYTHON_TESTS "Fail the configuration when a Python test cannot run" OFF)
find_program(ZTD_PYTHON3 NAMES python3 HINTS /usr/bin NO_CACHE)

# ztd_python_ready(<test> <modules> <packages> <ok>): sets <ok> when python3 imports every one
# of <modules> (a comma-separated list). Otherwise a build of one's own goes on without
# <test>, with a warning that names the Debian <packages>; under ZTD_REQUIRE_PYTHON_TESTS (as
# scripts/test.sh sets it) the configuration fails, so that no test goes missing unnoticed.
function(ztd_python_ready test modules packages ok)
  set(missing "")
  if(NOT ZTD_PYTHON3)
    set(missing "python3 not found")
  else()
    execute_process(COMMAND ${ZTD_PYTHON3} -c "import ${modules}"
      RESULT_VARIABLE imported OUTPUT_QUIET ERROR_VARIABLE error)
    if(NOT imported EQUAL 0)
      set(missing "${ZTD_PYTHON3} cannot import ${modules}: ${error}")
    endif()
  endif()
  if(missing)
    set(hint "apt-get install ${packages} (scripts/deps.sh does)")
    if(ZTD_REQUIRE_PYTHON_TESTS)
      message(FATAL_ERROR "${missing}; ${hint}")
    endif()
    message(WARNING "${test} not registered: ${missing}; ${hint}")
    set(${ok} FALSE PARENT_SCOPE)
    return()
  endif()
  set(${ok} TRUE PARENT_SCOPE)
endfunction()

# ztd_python_environment(<out> <variable>): the tests' environment, with the library's path
# in <variable>. An interpreter built without the sanitizers loads a sanitized library only
# when their runtimes come first; leaks are not looked for there, since the interpreter does
# not free everything at exit and the C++ tests look for the library's. Empty when the
# runtimes cannot be found.
function(ztd_python_environment out variable)
  set(environment "${variable}=$<TARGET_FILE:ztdatabase>" PYTHONDONTWRITEBYTECODE=1)
  if(ZTD_SANITIZE)
    set(runtimes "")
    foreach(runtime IN ITEMS libasan.so libubsan.so)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
        OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
        message(STATUS "Python tests not registered: ${CMAKE_CXX_COMPILER} has no ${runtime}")
        set(${out} "" PARENT_SCOPE)
        return()
      endif()
      list(APPEND runtimes ${runtime_path})
    endforeach()
    list(JOIN runtimes ":" preload)
    list(APPEND environment "LD_PRELOAD=${preload}" "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  set(${out} "${environment}" PARENT_SCOPE)
endfunction()
