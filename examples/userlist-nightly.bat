@echo off
rem SPDX-License-Identifier: MIT
rem userlist-nightly.bat BOARD_DIR [LOG]: runs userlist.exe in the board's
rem folder for the Task Scheduler or the board's nightly event, and keeps the
rem last good list when a run fails.
rem
rem userlist.exe replaces userlist.txt before it opens user.bbs, so a run
rem that fails leaves the heading alone. This file saves the list first and
rem puts it back when the run fails after replacing it: status 69, 74 or 255.
rem What userlist.exe prints, and one line naming the status, go to LOG, by
rem default userlist.log in BOARD_DIR. It ends with userlist.exe's status, or
rem 1 when it cannot change to BOARD_DIR. It runs the userlist.exe in its own
rem folder, or the one that the variable USERLIST names.
setlocal
if "%~1"=="" goto usage
set "PROGRAM=%USERLIST%"
if not defined PROGRAM set "PROGRAM=%~dp0userlist.exe"
if not exist "%~1\" goto nofolder
cd /d "%~1"
set "LOG=%~2"
if not defined LOG set "LOG=userlist.log"

if exist userlist.txt.saved del userlist.txt.saved
set SAVED=no
if exist userlist.txt copy /y userlist.txt userlist.txt.saved >nul && set SAVED=yes

rem Its messages, then its error line, go to the log.
set "OUT=%TEMP%\userlist-%RANDOM%"
"%PROGRAM%" >"%OUT%.out" 2>"%OUT%.err"
set STATUS=%ERRORLEVEL%
type "%OUT%.out" >>"%LOG%"
rem The failure message has no line end of its own.
if "%STATUS%"=="69" echo.>>"%LOG%"
type "%OUT%.err" >>"%LOG%"
del "%OUT%.out" "%OUT%.err"
if "%STATUS%"=="0" goto complete
if "%STATUS%"=="69" goto notopened
if "%STATUS%"=="73" goto notwritten
if "%STATUS%"=="74" goto notread
if "%STATUS%"=="255" goto notfull
set "WHAT=userlist.exe did not finish"
goto restore

:complete
set "WHAT=the list is complete"
goto discard
:notopened
set "WHAT=user.bbs could not be opened: missing, unreadable or held by the board"
goto restore
:notwritten
set "WHAT=userlist.txt could not be written, or is user.bbs; nothing was changed"
goto discard
:notread
set "WHAT=user.bbs could not be read, an I/O error"
goto restore
:notfull
set "WHAT=the list could not be written in full, such as on a full disk"
goto restore

:restore
if "%SAVED%"=="no" set "WHAT=%WHAT%; there was no earlier list to keep"
if "%SAVED%"=="no" goto log
copy /y userlist.txt.saved userlist.txt >nul
if errorlevel 1 goto notrestored
set "WHAT=%WHAT%; the last good list is kept"
:discard
if exist userlist.txt.saved del userlist.txt.saved
:log
>>"%LOG%" echo %DATE% %TIME% userlist: status %STATUS%: %WHAT%
exit /b %STATUS%

:notrestored
set "WHAT=%WHAT%; the last good list could not be put back, it is in userlist.txt.saved"
goto log
:nofolder
echo userlist-nightly: cannot change to %~1 1>&2
exit /b 1
:usage
echo usage: userlist-nightly.bat BOARD_DIR [LOG] 1>&2
exit /b 1
