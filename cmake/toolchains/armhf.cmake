# SPDX-License-Identifier: MIT
# 32-bit ARM with hardware floating point, as on the Raspberry Pi (g++-arm-linux-gnueabihf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(USERLIST_TRIPLE arm-linux-gnueabihf)
set(USERLIST_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
