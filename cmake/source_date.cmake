# SPDX-License-Identifier: MIT
# Read by cpack before it packs the zip: its time stamps come from
# SOURCE_DATE_EPOCH, or from the last commit when it is unset, so that two
# builds of one commit give the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${CPACK_USERLIST_SOURCE_DIR}
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR epoch STREQUAL "")
    message(WARNING "SOURCE_DATE_EPOCH is unset and ${CPACK_USERLIST_SOURCE_DIR} is no git "
                    "checkout: the package's time stamps are today's")
  else()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
# A zip holds local times.
set(ENV{TZ} UTC)
