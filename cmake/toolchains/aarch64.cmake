# SPDX-License-Identifier: MIT
# 64-bit ARM (g++-aarch64-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(USERLIST_TRIPLE aarch64-linux-gnu)
set(USERLIST_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
