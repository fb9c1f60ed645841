# SPDX-License-Identifier: MIT
# Cross-builds for 32-bit Windows with Debian's clang and lld and the mingw-w64
# headers and import libraries (packages g++-mingw-w64-i686, mingw-w64-i686-dev).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(WINSAT_TARGET_TRIPLE i686-w64-windows-gnu)
set(WINSAT_MINGW_ROOT /usr/i686-w64-mingw32)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${WINSAT_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${WINSAT_TARGET_TRIPLE})
set(CMAKE_RC_COMPILER llvm-rc)

# The mingw-w64 root is the sysroot, so no header or library of the Linux host is seen.
# Of GCC's C++ library only the freestanding headers are used (<cstddef>, <cstdint>,
# <type_traits>); they sit beside the cross compiler, under its version's folder.
file(GLOB WINSAT_GCC_CXX_HEADERS LIST_DIRECTORIES true
     /usr/lib/gcc/i686-w64-mingw32/*-win32/include/c++)
if(NOT WINSAT_GCC_CXX_HEADERS)
  message(FATAL_ERROR "The C++ headers of g++-mingw-w64-i686 are missing; run script/bootstrap.")
endif()
list(GET WINSAT_GCC_CXX_HEADERS 0 WINSAT_GCC_CXX_HEADERS)
set(CMAKE_SYSROOT ${WINSAT_MINGW_ROOT})
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc++ -isystem ${WINSAT_GCC_CXX_HEADERS} -isystem ${WINSAT_GCC_CXX_HEADERS}/i686-w64-mingw32")

# GNU ld would set Characteristics and CheckSum the image must not have; lld does not.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")

set(CMAKE_FIND_ROOT_PATH ${WINSAT_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The image links no C or C++ runtime, so the compiler check must not try to link one.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# The image names its one import library itself.
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
