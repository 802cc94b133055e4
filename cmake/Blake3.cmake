# BLAKE3's official C implementation, built from the sources Debian ships with the Rust crate.
# The version directory is pinned so that an upgrade is a deliberate change.
set(BLAKE3_SOURCE_DIR "/usr/share/cargo/registry/blake3-1.3.1/c" CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS "${BLAKE3_SOURCE_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found in ${BLAKE3_SOURCE_DIR} (install librust-blake3-dev)")
endif()

set(_b3 "${BLAKE3_SOURCE_DIR}")
set(_b3_sources "${_b3}/blake3.c" "${_b3}/blake3_dispatch.c" "${_b3}/blake3_portable.c")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND NOT WIN32)
  list(APPEND _b3_sources
    "${_b3}/blake3_sse2_x86-64_unix.S" "${_b3}/blake3_sse41_x86-64_unix.S"
    "${_b3}/blake3_avx2_x86-64_unix.S" "${_b3}/blake3_avx512_x86-64_unix.S")
  set(_b3_defs "")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND MINGW)
  list(APPEND _b3_sources
    "${_b3}/blake3_sse2_x86-64_windows_gnu.S" "${_b3}/blake3_sse41_x86-64_windows_gnu.S"
    "${_b3}/blake3_avx2_x86-64_windows_gnu.S" "${_b3}/blake3_avx512_x86-64_windows_gnu.S")
  set(_b3_defs "")
else()
  set(_b3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(blake3 STATIC ${_b3_sources})
target_include_directories(blake3 SYSTEM PUBLIC "${_b3}")
target_compile_definitions(blake3 PRIVATE ${_b3_defs})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
# Third-party code: keep our warning flags and sanitizers' noise off it.
target_compile_options(blake3 PRIVATE -w)
