# BLAKE3's official C implementation, compiled from where Debian's librust-blake3-dev
# installs it. Nothing of it is copied into this tree.
set(TARLUME_BLAKE3_DIR "" CACHE PATH "Folder holding blake3.c and blake3_impl.h")
if(NOT TARLUME_BLAKE3_DIR)
  file(GLOB _blake3_candidates LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT _blake3_candidates COMPARE NATURAL ORDER DESCENDING)
  foreach(_dir IN LISTS _blake3_candidates)
    if(EXISTS "${_dir}/blake3_impl.h")
      set(TARLUME_BLAKE3_DIR "${_dir}" CACHE PATH "" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT EXISTS "${TARLUME_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/setup does)")
endif()
message(STATUS "BLAKE3 sources: ${TARLUME_BLAKE3_DIR}")

set(_b3 "${TARLUME_BLAKE3_DIR}")
add_library(blake3 STATIC
  ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c
  ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
  ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${_b3})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The assembly has no sanitizer instrumentation; keep the C files plain too so the
# dispatch code compiles the same in every build.
target_compile_options(blake3 PRIVATE -O3 -w -fno-sanitize=all)
