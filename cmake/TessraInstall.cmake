# SPDX-License-Identifier: MIT
# Installation: the header, the shared library with its links, the virtual camera, a
# pkg-config file and a CMake package, in three components (one per Debian package, see
# TessraPackaging.cmake):
#   runtime  libtessra.so.1.6.0 and libtessra.so.1
#   dev      tessra.h, tessra-cairo.h, the libtessra.so link, tessra.pc, the CMake package
#   virtcam  tessra-virtcam and its manual page
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_target_property(TESSRA_LIB_VERSION tessra VERSION)
get_target_property(TESSRA_LIB_SOVERSION tessra SOVERSION)
set(TESSRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tessra)

install(TARGETS tessra
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/tessra.h ${PROJECT_SOURCE_DIR}/include/tessra-cairo.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(TARGET tessra-virtcam)
  install(TARGETS tessra-virtcam RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT virtcam)
endif()
if(TARGET tessra-virtcam-man)
  install(FILES ${TESSRA_VIRTCAM_MAN}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT virtcam)
endif()

# pkg-config: the file names the prefix the files are installed under, which is known only
# at install time (`cmake --install --prefix` may change it), so it is written then.
# A relative libdir or includedir is taken below the prefix, as GNUInstallDirs does.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TESSRA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TESSRA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(TESSRA_PC_TEMPLATE ${CMAKE_CURRENT_BINARY_DIR}/tessra.pc.template)
set(TESSRA_PC_PREFIX "@TESSRA_PC_PREFIX@") # kept for the install step
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessra.pc.in ${TESSRA_PC_TEMPLATE} @ONLY)
# One file for each prefix, so that installs into two prefixes cannot overwrite each other's.
install(CODE "
  set(TESSRA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 _tessra_pc_key \"\${CMAKE_INSTALL_PREFIX}\")
  set(_tessra_pc_file \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${_tessra_pc_key}/tessra.pc\")
  configure_file(\"${TESSRA_PC_TEMPLATE}\" \"\${_tessra_pc_file}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"\${_tessra_pc_file}\")
" COMPONENT dev)

# The CMake package: find_package(Tessra) gives the imported target Tessra::tessra. The
# config file finds its prefix from its own location, so the prefix can be moved.
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/TessraConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/TessraConfig.cmake
  INSTALL_DESTINATION ${TESSRA_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TessraConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TessraConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TessraConfigVersion.cmake
        DESTINATION ${TESSRA_CMAKE_DIR} COMPONENT dev)

include(${CMAKE_CURRENT_LIST_DIR}/TessraPackaging.cmake)
