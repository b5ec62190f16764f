# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# Installs the kit: the library, its headers (C and C++), the stand-ins and
# their headers, a pkg-config file and a CMake package (find_package(ostrel)),
# the ostrel tool with the demo store it serves by default, the example's
# source, the man pages and the tool's bash completion.
#
# Every installed program and library finds the libraries of the prefix
# through a run path relative to itself ($ORIGIN), so the prefix can be
# installed anywhere (cmake --install --prefix P) and moved whole.
include(CMakePackageConfigHelpers)

# ostrel_install_relative(OUT FROM TO): the path from install directory
# FROM to install directory TO, each relative to the prefix ("" is the prefix
# itself), e.g. "../lib" from "bin" to "lib" and "../.." from
# "lib/pkgconfig" to "".  OUT is empty when either is absolute: then no
# relative path serves every prefix.
function(ostrel_install_relative out from to)
  if(IS_ABSOLUTE "${from}" OR IS_ABSOLUTE "${to}")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel "/prefix/${from}" "/prefix/${to}")
  string(REGEX REPLACE "/+$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# The libraries, each with the run path $ORIGIN: libostrel.so finds
# libsysmgr.so beside itself, the linker as the loader, so an application
# needs a run path to the prefix's libraries only for those it names.
set_target_properties(ostrel mts sysmgr storemap PROPERTIES INSTALL_RPATH "$ORIGIN")
# The store path stand-in (libstoremap(3)) is the tool's and any
# application's that reads CA files of the runtime store off the platform.
install(TARGETS ostrel mts sysmgr storemap EXPORT ostrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/ostrel.h include/ostrel.hpp ${OSTREL_GENERATED_INCLUDE_DIR}/ostrel_version.h
  platform-interface/include/mts.h platform-interface/include/sysmgr.h
  platform/include/mts_standin.h platform/include/storemap.h platform/include/sysmgr_standin.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ostrelTargets NAMESPACE ostrel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)

# The package names the tool and the demo PKI relative to itself
# (ostrel_add_test runs tests under the tool's `run`).
set(OSTREL_CONFIG_BINDIR ${CMAKE_INSTALL_BINDIR})
set(OSTREL_CONFIG_DEMODIR ${CMAKE_INSTALL_DATADIR}/ostrel/demo)
configure_package_config_file(cmake/ostrelConfig.cmake.in ${PROJECT_BINARY_DIR}/ostrelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel
  PATH_VARS OSTREL_CONFIG_BINDIR OSTREL_CONFIG_DEMODIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrelConfig.cmake ${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)

# ostrel.pc names its prefix relative to its own directory (${pcfiledir}),
# so it is right for whatever prefix it was installed to.  With a libdir or
# includedir (or bindir) given as an absolute path it names the configured
# prefix.
ostrel_install_relative(pc_to_prefix "${CMAKE_INSTALL_LIBDIR}/pkgconfig" "")
ostrel_install_relative(prefix_to_include "" "${CMAKE_INSTALL_INCLUDEDIR}")
ostrel_install_relative(prefix_to_bin "" "${CMAKE_INSTALL_BINDIR}")
if(pc_to_prefix AND prefix_to_include AND prefix_to_bin)
  set(OSTREL_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(OSTREL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(OSTREL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  set(OSTREL_PC_BINDIR "\${prefix}/${CMAKE_INSTALL_BINDIR}")
else()
  set(OSTREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(OSTREL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(OSTREL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  set(OSTREL_PC_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
endif()
# ostrel-standins.pc (-lmts) and ostrel-storemap.pc (-lstoremap) name the
# stand-ins the same way.
foreach(pc ostrel ostrel-standins ostrel-storemap)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# ostrel_install_program(TARGET DIR): installs a program into DIR with a run
# path from there to the libraries.
function(ostrel_install_program target dir)
  ostrel_install_relative(to_lib "${dir}" "${CMAKE_INSTALL_LIBDIR}")
  if(to_lib)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${dir})
endfunction()
# The ostrel tool.  Installed, it serves the demo store installed with it by
# default (the simulator looks for it from the program, sim/CMakeLists.txt).
ostrel_install_program(ostrel_cli ${CMAKE_INSTALL_BINDIR})

# ostrel-simd, the certificate service simulator on the messaging bus.  It
# goes beside ostrel: developers run it as themselves.
ostrel_install_program(ostrel_simd ${CMAKE_INSTALL_BINDIR})
if(OSTREL_MAN_DIR)
  install(FILES ${OSTREL_MAN_DIR}/man8/ostrel-simd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

# The demo PKI made at build time (sim/CMakeLists.txt): the store and the
# certificates to try on it.
install(DIRECTORY ${OSTREL_DEMO_DIR}/store ${OSTREL_DEMO_DIR}/certs
  DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrel/demo)

# The example application's source.
install(FILES examples/verify_and_list.cpp examples/timeout_handling.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Man pages (doc/man), when scdoc was found to build them: sections 1 and 3,
# each function's own name a redirect to its family's page.
if(OSTREL_MAN_DIR)
  install(DIRECTORY ${OSTREL_MAN_DIR}/man1 ${OSTREL_MAN_DIR}/man3 DESTINATION ${CMAKE_INSTALL_MANDIR})
endif()

install(FILES dist/bash-completion/ostrel DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The Wireshark dissector of the captures that `ostrel capture` writes.
install(FILES dist/wireshark/ostrel.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrel/wireshark)

# The systemd user units of ostrel-simd: the socket as it is, the service
# with the installed program and demo store written in at install time, so
# that they name the prefix actually installed to.  share/ostrel/systemd
# holds their sources and write-units, which writes them again for the
# kit's new place after a move.
set(OSTREL_UNIT_DIR lib/systemd/user)
set(OSTREL_UNIT_SOURCES ${CMAKE_INSTALL_DATADIR}/ostrel/systemd)
ostrel_install_relative(OSTREL_TO_PREFIX "${OSTREL_UNIT_SOURCES}" "")
if(OSTREL_TO_PREFIX)
  set(OSTREL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(OSTREL_DATADIR ${CMAKE_INSTALL_DATADIR})
  configure_file(dist/systemd/write-units.in ${PROJECT_BINARY_DIR}/write-units @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/write-units DESTINATION ${OSTREL_UNIT_SOURCES})
endif()
install(FILES dist/systemd/ostrel-simd.socket DESTINATION ${OSTREL_UNIT_SOURCES})
install(FILES dist/systemd/ostrel-simd.service DESTINATION ${OSTREL_UNIT_SOURCES} RENAME ostrel-simd.service.in)
install(FILES dist/systemd/ostrel-simd.socket DESTINATION ${OSTREL_UNIT_DIR})
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  string(REPLACE \"%\" \"%%\" prefix \"\${prefix}\")  # a plain % in a unit
  set(OSTREL_SIMD \"\${prefix}/${CMAKE_INSTALL_BINDIR}/ostrel-simd\")
  set(OSTREL_DEMO_STORE \"\${prefix}/${CMAKE_INSTALL_DATADIR}/ostrel/demo/store\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${OSTREL_UNIT_DIR}/ostrel-simd.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/systemd/ostrel-simd.service\" \"\${unit}\" @ONLY)
")
