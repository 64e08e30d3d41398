# SPDX-License-Identifier: MIT
# cmake -DIN=FILE -DOUT=FILE -DSYSTEM=posix|windows -DVERSION=V -P manual.cmake:
# the manual page for one system from the page of both. Lines between
# ".\" if SYSTEM" and ".\" end" are kept for SYSTEM alone.
file(STRINGS ${IN} lines)
set(page "")
set(keep ON)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\.\\\\\" if ([a-z]+)$")
    if(CMAKE_MATCH_1 STREQUAL SYSTEM)
      set(keep ON)
    else()
      set(keep OFF)
    endif()
  elseif(line STREQUAL ".\\\" end")
    set(keep ON)
  elseif(keep)
    string(APPEND page "${line}\n")
  endif()
endforeach()
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" page "${page}")
file(WRITE ${OUT} "${page}")
