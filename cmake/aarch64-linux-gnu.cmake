# SPDX-License-Identifier: MIT
# Cross build for the cameras (AArch64) on a Debian machine with the arm64 architecture added
# (dpkg --add-architecture arm64), the cross compilers (crossbuild-essential-arm64) and the
# arm64 -dev packages of the dependencies installed through multiarch:
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# (scripts/cross-test.sh installs those packages and runs the README's lines as they stand.)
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
#
# The virtual camera's live view uses libsoup 3, whose arm64 -dev package does not co-install
# on Debian 12 (through libsysprof-4-dev it wants the arm64 GTK 4 and gobject-introspection,
# which wants the arm64 python3). Where the arm64 library (libsoup-3.0-0:arm64) and the host's
# libsoup-3.0-dev are installed instead, the build gets a libsoup-3.0.pc of its own: the -dev
# package is Multi-Arch: same, so its headers are the same files for every architecture. The
# main configure writes it; its try_compiles run in the same process and find its folder in
# the environment.
set(_tessra_libdir /usr/lib/${TESSRA_CROSS_TRIPLE})
get_property(_tessra_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _tessra_in_try_compile AND NOT EXISTS ${_tessra_libdir}/pkgconfig/libsoup-3.0.pc
   AND EXISTS ${_tessra_libdir}/libsoup-3.0.so.0 AND IS_DIRECTORY /usr/include/libsoup-3.0)
  file(GLOB _tessra_soup_pc /usr/lib/*/pkgconfig/libsoup-3.0.pc)
  if(_tessra_soup_pc)
    list(GET _tessra_soup_pc 0 _tessra_soup_pc)
    file(STRINGS ${_tessra_soup_pc} _tessra_soup_version REGEX "^Version:")
    string(REGEX REPLACE "^Version: *" "" _tessra_soup_version "${_tessra_soup_version}")
    set(_tessra_soup_libdir ${_tessra_libdir})
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/arm64-pkgconfig/libsoup-3.0.pc @ONLY CONTENT [=[
prefix=/usr
includedir=${prefix}/include
libdir=@_tessra_soup_libdir@

Name: libsoup
Description: libsoup 3 for arm64: the headers of libsoup-3.0-dev, the library of libsoup-3.0-0:arm64
Version: @_tessra_soup_version@
Requires: glib-2.0, gmodule-2.0, gobject-2.0, gio-2.0
Libs: -L${libdir} -l:libsoup-3.0.so.0
Cflags: -I${includedir}/libsoup-3.0
]=])
    set(ENV{TESSRA_CROSS_GENERATED_PKG_CONFIG} ${CMAKE_BINARY_DIR}/arm64-pkgconfig)
  endif()
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${_tessra_libdir}/pkgconfig:/usr/share/pkgconfig")
foreach(_tessra_pc_dir "$ENV{TESSRA_CROSS_GENERATED_PKG_CONFIG}" "$ENV{TESSRA_CROSS_PKG_CONFIG_PATH}")
  if(NOT _tessra_pc_dir STREQUAL "")
    set(ENV{PKG_CONFIG_LIBDIR} "${_tessra_pc_dir}:$ENV{PKG_CONFIG_LIBDIR}")
  endif()
endforeach()
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Footage and recordings need the arm64 GStreamer -dev packages, which the camera's build goes
# without: the virtual camera refuses --source and --record with the reason.
# -DTESSRA_MEDIA=ON builds them where those packages are installed.
set(TESSRA_MEDIA OFF CACHE BOOL "Footage and recordings in tessra-virtcam (needs GStreamer 1.x)")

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
