# SPDX-License-Identifier: MIT
# What is installed, and the packages made of it: a .deb for Debian and its
# derivatives, a zip for Windows. Both are reproducible: the same commit
# gives the same bytes.
include(GNUInstallDirs)
configure_file(man/userlist.1.in userlist.1 @ONLY)
set(CPACK_USERLIST_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/source_date.cmake)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write the list of the users of a bulletin board")
set(CPACK_STRIP_FILES ON)
# Not the staging tree's, which follow the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # All in the zip's one folder; text files with CR LF line ends, the manual
  # page rendered as plain text.
  find_program(GROFF groff REQUIRED)
  set(text_files README.txt LICENSE.txt userlist-manual.txt)
  add_custom_command(OUTPUT userlist-manual.txt
    COMMAND ${GROFF} -man -Tascii -P-cbou userlist.1 > userlist-manual.ascii
    COMMAND ${CMAKE_COMMAND} -DIN=userlist-manual.ascii -DOUT=userlist-manual.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/userlist.1 cmake/crlf.cmake
    VERBATIM)
  foreach(pair README.md:README.txt LICENSE:LICENSE.txt)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 from)
    list(GET pair 1 to)
    add_custom_command(OUTPUT ${to}
      COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${from} -DOUT=${to}
              -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
      DEPENDS ${from} cmake/crlf.cmake
      VERBATIM)
  endforeach()
  add_custom_target(text_files ALL DEPENDS ${text_files})
  install(TARGETS userlist RUNTIME DESTINATION .)
  list(TRANSFORM text_files PREPEND ${CMAKE_CURRENT_BINARY_DIR}/)
  install(FILES ${text_files} DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME userlist-${PROJECT_VERSION}-win64)
  include(CPack)
  return()
endif()

set(USERLIST_MAINTAINER "The userlist developers <userlist@users.invalid>"
    CACHE STRING "The Maintainer of the Debian package and its changelog")

install(TARGETS userlist RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Debian wants manual pages and changelogs compressed, with no time stamp in
# the gzip header.
find_program(GZIP gzip REQUIRED)
configure_file(packaging/changelog.in changelog @ONLY)
foreach(file userlist.1 changelog)
  add_custom_command(OUTPUT ${file}.gz
    COMMAND ${GZIP} -9nc ${file} > ${file}.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${file}
    VERBATIM)
endforeach()
add_custom_target(compressed ALL DEPENDS userlist.1.gz changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/userlist.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DESCRIPTION
  "userlist reads user.bbs, the user file of a bulletin-board system, and writes\n userlist.txt, a plain-text list of its users, in the current directory.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${USERLIST_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
