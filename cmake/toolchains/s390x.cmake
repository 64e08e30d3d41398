# SPDX-License-Identifier: MIT
# 64-bit IBM Z, a big-endian host (g++-s390x-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(USERLIST_TRIPLE s390x-linux-gnu)
set(USERLIST_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
