# SPDX-License-Identifier: MIT
# cmake -DIN=FILE -DOUT=FILE -P crlf.cmake: a copy of a text file with CR LF
# line ends, for Windows users' editors.
file(READ ${IN} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
