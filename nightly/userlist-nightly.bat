@echo off
rem SPDX-License-Identifier: MIT
rem userlist-nightly.bat BOARD_DIR [LOG]: runs userlist.exe in the board's
rem folder for the Task Scheduler or the board's nightly event, and never
rem loses the last good list.
rem
rem userlist.exe replaces userlist.txt before it opens user.bbs, so a run
rem that fails leaves the heading alone, or part of the list. This file keeps
rem the last good list in userlist.txt.saved: the list of the last complete
rem run, or, before the first one, the list it found. It saves the list
rem before it runs userlist.exe, and does not run it when it cannot; after a
rem failed run (69, 74 or 255) it puts the saved list back, copied into a
rem folder of its own and moved into place; where no copy can be made, the
rem saved list itself is moved into place. One run at a time works on a
rem board: a second one while the first runs says so and does nothing. The
rem lock is a file that the running batch file holds open, which the system
rem lets go when the run dies, however it dies.
rem
rem What userlist.exe prints, and one line saying what happened, go to LOG,
rem by default userlist.log in BOARD_DIR: never user.bbs, by any spelling of
rem its path, nor a link or a folder. It ends with userlist.exe's status, or
rem 1 when nothing was run (no such folder, a log that is refused, the list
rem could not be saved), 2 for a wrong command line, 75 when another run is
rem at work on the board. It runs the userlist.exe in its own folder, or the
rem one that the variable USERLIST names.
setlocal
if "%~1"=="" goto usage
if not "%~3"=="" goto usage
set "PROGRAM=%USERLIST%"
if not defined PROGRAM set "PROGRAM=%~dp0userlist.exe"
if not exist "%~1\" goto nofolder
cd /d "%~1"
set "LOG=%~2"
if not defined LOG set "LOG=userlist.log"

rem The log is appended to: never user.bbs, whichever way its path is
rem spelt, nor a link or a folder. Full paths are compared, as the system
rem does, without regard to case, and short names too where the log exists.
for %%F in ("%LOG%") do set "LOGPATH=%%~fF"
for %%F in ("user.bbs") do set "USERPATH=%%~fF"
if /i "%LOGPATH%"=="%USERPATH%" goto badlog
if not exist "%LOG%" goto logok
for %%F in ("%LOG%") do set "LOGSHORT=%%~sF"
for %%F in ("user.bbs") do set "USERSHORT=%%~sF"
if exist user.bbs if /i "%LOGSHORT%"=="%USERSHORT%" goto badlog
for %%F in ("%LOG%") do set "ATTR=%%~aF"
if not "%ATTR:l=%"=="%ATTR%" goto badlog
if not "%ATTR:d=%"=="%ATTR%" goto badlog
:logok

rem One run at a time: userlist.lock\held, held open by the running batch
rem file, cannot be deleted while it runs, and can once it has died.
if not exist userlist.lock\ mkdir userlist.lock 2>nul
if exist userlist.lock\held del userlist.lock\held 2>nul
if exist userlist.lock\held goto busy
call :locked 9>userlist.lock\held
set STATUS=%ERRORLEVEL%
del userlist.lock\held 2>nul
rmdir /s /q userlist.lock 2>nul
exit /b %STATUS%

:locked
rem The list it finds is saved before the first run, unless it is only a
rem heading, as a failed run leaves it.
set "MADE="
if exist userlist.txt.saved goto run
if not exist userlist.txt goto run
call :count userlist.txt
if %COUNT% LSS 1 goto run
call :copywhole userlist.txt userlist.txt.saved
if errorlevel 1 goto notsaved
set "MADE=; userlist.txt.saved was made from the list it found"

:run
rem Its messages, then its error line, go to the log, by way of files in
rem the lock's folder, which are this run's alone while it holds the lock.
set "OUT=userlist.lock\run"
"%PROGRAM%" >"%OUT%.out" 2>"%OUT%.err"
set STATUS=%ERRORLEVEL%
rem The failure message has no line end of its own. Where the log cannot be
rem written, standard error gets it all.
if "%STATUS%"=="69" echo.>>"%OUT%.out"
type "%OUT%.out" >>"%LOG%" 2>nul || type "%OUT%.out" 1>&2
type "%OUT%.err" >>"%LOG%" 2>nul || type "%OUT%.err" 1>&2
del "%OUT%.out" "%OUT%.err"
if "%STATUS%"=="0" goto complete
if "%STATUS%"=="69" goto notopened
if "%STATUS%"=="73" goto notwritten
if "%STATUS%"=="74" goto notread
if "%STATUS%"=="255" goto notfull
if "%STATUS%"=="9009" goto notrun
set "WHAT=userlist.exe did not finish"
goto restore

:complete
call :count userlist.txt
set "WHAT=the list is complete, with %USERS%"
call :copywhole userlist.txt userlist.txt.saved
if not errorlevel 1 goto log
rem The new list stands; an older saved one would be put back over it.
if exist userlist.txt.saved del userlist.txt.saved
set "WHAT=%WHAT%; it could not be saved, so there is no saved list now"
goto log
:notopened
set "WHAT=user.bbs could not be opened: missing, unreadable or held by the board"
goto restore
:notwritten
set "WHAT=userlist.txt could not be written, or is user.bbs or a link to no file%MADE%"
set "CHANGED=nothing was changed"
if defined MADE set "CHANGED=nothing else was changed"
set "WHAT=%WHAT%; %CHANGED%"
goto log
:notread
set "WHAT=user.bbs could not be read whole: changed by the board while it was read, or a disk error"
goto restore
:notfull
set "WHAT=the list could not be written in full, such as on a full disk"
goto restore
:notrun
set "WHAT=%PROGRAM% could not be run; nothing was changed"
goto log

:restore
if not exist userlist.txt.saved goto nosaved
call :count userlist.txt.saved
for %%F in (userlist.txt.saved) do set "WHEN=%%~tF"
set "WHAT=%WHAT%; the last good list, of %WHEN% with %USERS%, is kept"
call :copywhole userlist.txt.saved userlist.txt
if not errorlevel 1 goto log
rem No room for a copy: the saved list itself, which is whole.
move /y userlist.txt.saved userlist.txt >nul 2>nul
if errorlevel 1 goto notrestored
set "WHAT=%WHAT%: the saved copy itself was put back, and is made again on the next run"
goto log
:nosaved
set "WHAT=%WHAT%; there is no earlier good list; userlist.txt holds what this run wrote"
goto log
:notrestored
set "WHAT=%WHAT%; the last good list could not be put back, it is in userlist.txt.saved"
:log
call :note status %STATUS%: %WHAT%
exit /b %STATUS%

:notsaved
call :note the list could not be saved; nothing was run or changed
exit /b 1
:busy
call :note another run is at work on this board; this one did nothing
exit /b 75
:badlog
echo userlist-nightly: %LOG% is user.bbs, a link or a folder; nothing was done 1>&2
exit /b 1

rem One line for the log; where the log cannot be written, standard error.
:note
>>"%LOG%" echo %DATE% %TIME% userlist: %*
if errorlevel 1 echo %DATE% %TIME% userlist: %* 1>&2
exit /b 0
:nofolder
echo userlist-nightly: cannot change to %~1 1>&2
exit /b 1
:usage
echo usage: userlist-nightly.bat BOARD_DIR [LOG] 1>&2
exit /b 2

rem Copies %1 to %2 whole or not at all: into the lock's folder, made by
rem this run or a dead one, then moved over %2.
:copywhole
copy /y "%~1" userlist.lock\copy >nul 2>nul
if errorlevel 1 goto copyfailed
move /y userlist.lock\copy "%~2" >nul 2>nul
if errorlevel 1 goto copyfailed
exit /b 0
:copyfailed
if exist userlist.lock\copy del userlist.lock\copy
exit /b 1

rem How many users the list %1 holds, as a number in COUNT and in words in
rem USERS: its lines but the heading's two, of which the empty one is not
rem counted here.
:count
set COUNT=-1
for /f "usebackq delims=" %%L in ("%~1") do set /a COUNT+=1
set "USERS=%COUNT% users"
if "%COUNT%"=="1" set "USERS=1 user"
exit /b 0
