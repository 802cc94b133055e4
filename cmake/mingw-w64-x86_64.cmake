# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC 12) and running the results under
# wine. Used for the project and for the third-party libraries that scripts/windows-deps builds.
#
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DWRENPATCH_MINGW_PREFIX=<folder printed by scripts/windows-deps> ...
#
# The -posix compilers are required: the win32 thread model has no std::thread, std::jthread,
# std::mutex or std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw_triple x86_64-w64-mingw32)
find_program(_mingw_gcc ${_mingw_triple}-gcc-posix REQUIRED)
find_program(_mingw_gxx ${_mingw_triple}-g++-posix REQUIRED)
find_program(_mingw_windres ${_mingw_triple}-windres REQUIRED)
set(CMAKE_C_COMPILER "${_mingw_gcc}")
set(CMAKE_CXX_COMPILER "${_mingw_gxx}")
set(CMAKE_ASM_COMPILER "${_mingw_gcc}")
set(CMAKE_RC_COMPILER "${_mingw_windres}")

# The prefix holding the cross-built libraries. try_compile projects see it too.
if(NOT WRENPATCH_MINGW_PREFIX AND DEFINED ENV{WRENPATCH_MINGW_PREFIX})
  set(WRENPATCH_MINGW_PREFIX "$ENV{WRENPATCH_MINGW_PREFIX}")
endif()
set(WRENPATCH_MINGW_PREFIX "${WRENPATCH_MINGW_PREFIX}" CACHE PATH
    "Install prefix of the cross-built third-party libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WRENPATCH_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH "/usr/${_mingw_triple}")
if(WRENPATCH_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${WRENPATCH_MINGW_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must look only at the cross-built libraries, never at the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${WRENPATCH_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs carry their C and C++ runtimes and the thread library inside them, so that they run
# with no mingw DLLs beside them. oneTBB builds only as a DLL; it is linked the same way, so the
# process holds one C++ runtime per module and no extra DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Debian's zlib for mingw-w64 (libz-mingw-w64-dev) ships a static library beside the DLL's.
set(ZLIB_USE_STATIC_LIBS ON)

# Test programs run under wine: at build time (GoogleTest's discovery) and under ctest. The
# cross-built DLLs (oneTBB) are found through WINEPATH; the "wine32 is missing" hint is silenced.
find_program(_wine64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT _wine64)
  find_program(_wine64 NAMES wine64)
endif()
if(_wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env "WINEDEBUG=-all" "WINEPATH=${WRENPATCH_MINGW_PREFIX}/bin" "${_wine64}")
endif()
