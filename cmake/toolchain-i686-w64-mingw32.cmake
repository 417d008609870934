# Cross-compiles for 32-bit Windows with Debian's MinGW-w64 (packages g++-mingw-w64-i686-posix
# and mingw-w64-i686-dev); the test programs run under Wine.
# Usage: cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZTD_MINGW_TRIPLET i686-w64-mingw32)
# The posix flavour: its libstdc++ has std::thread and std::mutex (on winpthread).
set(CMAKE_C_COMPILER ${ZTD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZTD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZTD_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZTD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtimes stay DLLs of their own (libgcc_s_dw2-1, libstdc++-6,
# libwinpthread-1), shipped beside ZTDatabase.dll: with one unwinder and one C++ runtime in the
# process, the exception that ends a failed call can be caught by a caller built with this
# compiler. Linked statically, each module would get its own unwinder, and any exception
# leaving the DLL would end the process.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-shared-libgcc")

# ctest and gtest_discover_tests run the Windows programs through Wine.
find_program(ZTD_WINE_PROGRAM NAMES wine)
if(ZTD_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZTD_WINE_PROGRAM})
endif()
