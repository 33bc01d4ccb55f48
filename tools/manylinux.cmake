# Included after project() (CMAKE_PROJECT_INCLUDE) by tools/build_wheels.sh,
# which compiles with Zig's clang for glibc 2.28 and Zig's own libc++.
#
# The libraries' headers (zlib, libdeflate, {fmt}, utfcpp, stb) come from the
# Debian -dev packages in /usr/include, which also holds this machine's newer
# C library headers. Listing /usr/include as implicit keeps CMake from passing
# it as -isystem, and -idirafter searches it only after Zig's own C and C++
# headers, so the C library seen is always the one for glibc 2.28.
list(APPEND CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
list(APPEND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
add_compile_options(-idirafter /usr/include)
# Zig names no multiarch directory; Debian keeps the packages' CMake files
# under it.
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)

# The module exports its entry point alone, so the symbols of the libraries
# linked into it (below) never stand in for another copy of them loaded into
# the same interpreter.
file(WRITE ${CMAKE_BINARY_DIR}/module.map "{ global: PyInit_*; local: *; };\n")
string(APPEND CMAKE_MODULE_LINKER_FLAGS " -Wl,--version-script=${CMAKE_BINARY_DIR}/module.map")

# {fmt} compiled into the objects (Debian's libfmt is built for libstdc++).
set(KESPY_FMT_HEADER_ONLY ON CACHE BOOL "")

# zlib and libdeflate: Debian's static archives (position-independent, and
# calling nothing newer than glibc 2.3), linked into the module and kesp.
set(ZLIB_INCLUDE_DIR /usr/include CACHE PATH "")
set(ZLIB_LIBRARY /usr/lib/x86_64-linux-gnu/libz.a CACHE FILEPATH "")
set(LIBDEFLATE_INCLUDE_DIR /usr/include CACHE PATH "")
set(LIBDEFLATE_LIBRARY /usr/lib/x86_64-linux-gnu/libdeflate.a CACHE FILEPATH "")
