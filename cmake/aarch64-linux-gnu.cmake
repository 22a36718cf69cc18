# SPDX-License-Identifier: MIT
# Cross build for the cameras (AArch64) on a Debian machine with the arm64 architecture added
# (dpkg --add-architecture arm64), the cross compilers (crossbuild-essential-arm64) and the
# arm64 -dev packages of the dependencies installed through multiarch:
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The arm64 headers and libraries live beside the host's (/usr/include,
# /usr/lib/aarch64-linux-gnu), so no sysroot is set. Test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TESSRA_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TESSRA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TESSRA_CROSS_TRIPLE}-g++)
# CMake finds the cross binutils (ar, ranlib, readelf, objdump, ...) by the compiler's prefix;
# the ABI tests read the arm64 library with that readelf.

# Libraries and headers of the target only; programs (pkg-config, dbus-daemon) of the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${TESSRA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH / /usr/${TESSRA_CROSS_TRIPLE})

# pkg-config reads only the arm64 .pc files (and the architecture-independent ones), so that
# every -L and -I it hands out is the target's. The toolchain file runs in every try_compile
# too, so the environment is set here and not on the command line.
# TESSRA_CROSS_PKG_CONFIG_PATH (in the environment) puts folders of arm64 .pc files of one's own
# in front, for a dependency whose arm64 -dev package does not co-install with the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TESSRA_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
if(NOT "$ENV{TESSRA_CROSS_PKG_CONFIG_PATH}" STREQUAL "")
  set(ENV{PKG_CONFIG_LIBDIR} "$ENV{TESSRA_CROSS_PKG_CONFIG_PATH}:$ENV{PKG_CONFIG_LIBDIR}")
endif()
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# CTest and gtest_discover_tests run the arm64 test programs through qemu-user. The loader and
# the C library come from the multiarch libc6:arm64 (/lib/ld-linux-aarch64.so.1 and
# /lib/aarch64-linux-gnu), as every other arm64 library does, so the emulator gets the root as
# its prefix. Pointing it at the cross toolchain's copy (-L /usr/aarch64-linux-gnu) mixes that
# copy's loader with the multiarch C library, two builds of glibc that need not agree on the
# loader's internal layout: a fork in the emulated program then hangs in glibc.
find_program(TESSRA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(TESSRA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSRA_QEMU_AARCH64} -L /)
endif()
