# SPDX-License-Identifier: MIT
# What is installed, and the packages made of it: the source release with
# the .deb made from it by Debian's own tools (the package workflow), and a
# zip for Windows. Each is reproducible: the same commit gives the same bytes.
include(GNUInstallDirs)
# The manual page of this system, from the page of both.
if(WIN32)
  set(manual_system windows)
else()
  set(manual_system posix)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/man/userlist.1.in
                        -DOUT=${CMAKE_CURRENT_BINARY_DIR}/userlist.1 -DSYSTEM=${manual_system}
                        -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/manual.cmake
                WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS man/userlist.1.in cmake/manual.cmake)

if(WIN32)
  # All in the zip's one folder, text with CR LF line ends: the README for
  # Windows, the license, the manual page as plain text; the tool and the
  # nightly job.
  find_program(GROFF groff REQUIRED)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${CMAKE_CURRENT_BINARY_DIR}/userlist.1
                  OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/userlist-manual.ascii
                  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                  COMMAND_ERROR_IS_FATAL ANY)
  set(text_files README.txt LICENSE.txt userlist-manual.txt)
  foreach(pair packaging/windows/README.txt.in:README.txt LICENSE:LICENSE.txt
               ${CMAKE_CURRENT_BINARY_DIR}/userlist-manual.ascii:userlist-manual.txt)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 from)
    list(GET pair 1 to)
    configure_file(${from} ${to} @ONLY NEWLINE_STYLE CRLF)
  endforeach()
  install(TARGETS userlist userlist-nightly RUNTIME DESTINATION .)
  list(TRANSFORM text_files PREPEND ${CMAKE_CURRENT_BINARY_DIR}/)
  install(FILES ${text_files} DESTINATION .)
  # A user file of our own to try it on, in a folder of its own whose mode
  # is not the builder's umask, so that two builds give the same zip.
  configure_file(examples/user.bbs zip/example/user.bbs COPYONLY)
  install(DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/zip/example DESTINATION .
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  set(CPACK_USERLIST_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/source_date.cmake)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME userlist-${PROJECT_VERSION}-win64)
  # The files at the top, so that "unpack it into C:\userlist" puts them there.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

install(TARGETS userlist userlist-nightly RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/userlist.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The job's page is the tool's, which describes both.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/userlist-nightly.1 ".so man1/userlist.1\n")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/userlist-nightly.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The nightly job's template units, where systemd looks for a package's
# (under /usr/local for a source install): installed, never enabled.
# The service names the job where this install puts it, whatever prefix
# the install is given.
install(CODE "
  set(USERLIST_JOB \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/userlist-nightly\")
  configure_file(\"${PROJECT_SOURCE_DIR}/nightly/userlist@.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/units/userlist@.service\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/units/userlist@.service nightly/userlist@.timer
        DESTINATION lib/systemd/system)

# cmake --workflow --preset source-release: the release's source tarball, made
# from its tag vVERSION in build/package; refused for any other commit.
add_custom_target(source-release
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/source-release.sh ${PROJECT_SOURCE_DIR}
             ${CMAKE_CURRENT_BINARY_DIR}
  USES_TERMINAL
  VERBATIM)

# cmake --build --preset package: the source tarball of the checked-out
# commit (the release's when it is the tagged one, else a snapshot's), the
# source package, the .deb and its -dbgsym, in build/package.
add_custom_target(debian-package
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/build-debian.sh ${PROJECT_SOURCE_DIR}
             ${CMAKE_CURRENT_BINARY_DIR}
  USES_TERMINAL
  VERBATIM)
