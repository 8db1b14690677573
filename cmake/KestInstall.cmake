# What `cmake --install` puts into a prefix:
#   bin/      the programs
#   lib/      the stand-in library, both driver builds, pkgconfig/kestarm.pc,
#             cmake/kestarm/ (the CMake package)
#   include/kestarm/  the headers an application of "NVP1:" needs
#   share/man/man1/, share/bash-completion/completions/
# Everything finds everything else through paths relative to itself, so an
# installed tree keeps working when it is moved.

include(CMakePackageConfigHelpers)

# Relative paths inside the prefix, whatever the prefix turns out to be at
# install time (`cmake --install --prefix` may differ from the configured one).
file(RELATIVE_PATH _kest_bin_to_lib "/p/${CMAKE_INSTALL_BINDIR}" "/p/${CMAKE_INSTALL_LIBDIR}")
file(RELATIVE_PATH _kest_pc_to_prefix "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" _kest_pc_to_prefix "${_kest_pc_to_prefix}")

# Programs find the stand-in library in the lib folder beside bin; the
# libraries find each other in their own folder. The stand-in loads the
# port driver by its bare file name, which its own run path resolves.
set(_kest_programs kestprint kestctl kestsim kestapp)
set(_kest_installed_programs)
foreach(p IN LISTS _kest_programs)
  if(TARGET ${p})
    set_target_properties(${p} PROPERTIES INSTALL_RPATH "$ORIGIN/${_kest_bin_to_lib}")
    list(APPEND _kest_installed_programs ${p})
  endif()
endforeach()
set(_kest_libraries kestplat)
foreach(dpi IN LISTS KEST_DPIS)
  list(APPEND _kest_libraries kestarm-${dpi})
endforeach()
set_target_properties(${_kest_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")

target_include_directories(kestplat INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kestarm>)

install(TARGETS ${_kest_installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${_kest_libraries} EXPORT kestarmTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The development package: the platform calls an application makes, the
# control codes and request record of "NVP1:", the status record it returns
# and the meaning of the status bytes in it.
install(FILES platform/types.h platform/system.h platform/devices.h platform/registry.h platform/threads.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestarm/platform)
install(FILES commands/commands.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestarm/commands)
install(FILES portdriver/control_codes.h portdriver/status_record.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestarm/portdriver)

configure_file(cmake/kestarm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestarm.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestarm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(_kest_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestarm)
install(EXPORT kestarmTargets NAMESPACE kestarm:: DESTINATION ${_kest_cmake_dir})
configure_package_config_file(cmake/kestarmConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/kestarmConfig.cmake
                              INSTALL_DESTINATION ${_kest_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kestarmConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestarmConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kestarmConfigVersion.cmake
        DESTINATION ${_kest_cmake_dir})

# Manual pages and bash completion, for the programs this build has.
foreach(p IN LISTS _kest_installed_programs)
  install(FILES man/${p}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # bash-completion loads a command's completion from a file of its name.
  install(FILES completion/kestarm.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${p})
endforeach()

# Examples for running kestapp as a system service: its systemd unit (naming
# kestapp where this build installs it, CMAKE_INSTALL_PREFIX; edit the path when
# installing elsewhere) and the udev rule that opens USB printers to the lp group.
if(TARGET kestapp)
  set(KESTAPP_PATH ${CMAKE_INSTALL_FULL_BINDIR}/kestapp)
  configure_file(packaging/kestapp.service.in ${CMAKE_CURRENT_BINARY_DIR}/kestapp.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestapp.service packaging/60-kestarm-usb-printers.rules
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
