# SPDX-License-Identifier: MIT
# Debian packages with CPack, one per install component:
#   libtessra1      runtime  the shared library
#   libtessra-dev   dev      the headers, the libtessra.so link, tessra.pc, the CMake package
#   tessra-virtcam  virtcam  the virtual camera
# scripts/package.sh builds them (`cpack -G DEB`) and checks that they install and remove
# cleanly. Configure with -DCMAKE_INSTALL_PREFIX=/usr, so that GNUInstallDirs picks Debian's
# multiarch library directory and the packages install where the files were configured for.
set(TESSRA_PACKAGE_CONTACT "Tessra developers <tessra-devel@example.org>"
    CACHE STRING "The maintainer named in the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TESSRA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

# The files go to the packaging prefix through DESTDIR, so the install step sees the final
# prefix (tessra.pc is written with it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_COMPONENTS_ALL runtime dev virtcam)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The first line of each description below is the package's summary. A shlibs file and
# ldconfig calls for the package that holds the shared library:
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtessra${TESSRA_LIB_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Draw overlays into a camera's video streams - shared library
libtessra lets an application running on a camera draw its own graphics into the
camera's video streams, with cairo, OpenGL ES or raw memory.")

# pkg-config resolves Requires.private even for --cflags, so every module that tessra.pc
# names must be installed for `pkg-config --cflags --libs tessra` to work.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtessra-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
string(JOIN ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
       "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})"
       libglib2.0-dev libcairo2-dev libjansson-dev libegl-dev libgles-dev)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Draw overlays into a camera's video streams - development files
The headers tessra.h and tessra-cairo.h (helpers for the cairo backend), the
pkg-config file tessra.pc and the CMake package Tessra (find_package(Tessra) and
the imported target Tessra::tessra).")

set(CPACK_DEBIAN_VIRTCAM_PACKAGE_NAME tessra-virtcam)
set(CPACK_DEBIAN_VIRTCAM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_VIRTCAM_PACKAGE_DEPENDS "dbus-daemon")
# GStreamer's plug-ins for --source and --record (the libraries come through shlibdeps).
set(CPACK_DEBIAN_VIRTCAM_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_VIRTCAM_PACKAGE_SUGGESTS "gstreamer1.0-plugins-ugly, gstreamer1.0-libav")
set(CPACK_DEBIAN_VIRTCAM_DESCRIPTION
    "Virtual camera for developing and testing Tessra applications
tessra-virtcam plays the camera's graphics and overlay services on a D-Bus bus,
composes what applications submit onto a test pattern or a video per stream,
writes the frames as PNG and records them as video, so that overlays can be
developed and tested without a camera.")

# Every package carries the licence as Debian wants it, in /usr/share/doc/<package>/copyright
# (the LICENSE file in Debian's machine-readable form, where MIT is called Expat).
foreach(component runtime dev virtcam)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian-copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
          RENAME copyright COMPONENT ${component})
endforeach()

include(CPack)
