# SPDX-License-Identifier: MIT
# Cross-builds for another Linux host with Debian's cross compiler for
# USERLIST_TRIPLE (g++-TRIPLE), and runs what it builds under qemu-user
# (USERLIST_QEMU) with the cross compiler's libraries as the root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${USERLIST_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${USERLIST_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${USERLIST_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${USERLIST_QEMU} -L /usr/${USERLIST_TRIPLE})
