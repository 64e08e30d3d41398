@echo off
rem SPDX-License-Identifier: MIT
rem userlist-nightly.bat BOARD_DIR: runs userlist.exe in the board's folder
rem for the Task Scheduler or the board's nightly event, and never loses the
rem last good list.
rem
rem userlist.exe replaces userlist.txt before it opens user.bbs, so a run
rem that fails leaves the heading alone, or part of the list. This file keeps
rem the last good list in userlist.txt.saved: the list of the last complete
rem run, or, before the first one, the list it found. It saves the list
rem before it runs userlist.exe, and does not run it when it cannot; after a
rem failed run (69, 74 or 255) it puts the saved list back, if it begins
rem with the heading, copied into a folder of its own and moved into place;
rem where no copy can be made, the saved list itself is moved into place.
rem Every step is checked by the files it leaves, not by the status of copy
rem or move. One run at a time works on a board: a second one while the
rem first runs says so and does nothing. The lock is a file that the running
rem batch file holds open, which the system lets go when the run dies,
rem however it dies.
rem
rem What userlist.exe prints goes to a folder in TEMP, where a full board
rem disk cannot lose it; that and one line saying what happened go to
rem userlist.log in BOARD_DIR, whose old lines and the new ones are written
rem to a new file moved over it: cmd cannot tell another drive letter, a
rem network path or a hard link from user.bbs, so the log has that one name,
rem and no link there is written through. The dates are the system's, in
rem the format its settings give. It ends with userlist.exe's status, or one
rem of its own: see userlist-manual.txt, EXIT STATUS. It runs the
rem userlist.exe in its own folder, or the one that the variable USERLIST
rem names.
setlocal
if "%~1"=="" goto usage
if not "%~2"=="" goto usage
set "PROGRAM=%USERLIST%"
if not defined PROGRAM set "PROGRAM=%~dp0userlist.exe"
if not exist "%~1\" goto nofolder
cd /d "%~1"
set "LOG=userlist.log"
for %%F in ("%LOG%") do set "ATTR=%%~aF"
if not exist "%LOG%" goto logok
if not "%ATTR:l=%"=="%ATTR%" goto badlog
if not "%ATTR:d=%"=="%ATTR%" goto badlog
:logok

rem One run at a time: userlist.lock\held, held open by the running batch
rem file, cannot be deleted while it runs, and can once it has died.
if not exist userlist.lock\ mkdir userlist.lock 2>nul
if exist userlist.lock\held del userlist.lock\held 2>nul
if exist userlist.lock\held goto busy

rem The board's own folder in TEMP for what the run says, named after the
rem board's folder, which this run alone works on now; else the lock's.
set "SAID=userlist.lock"
if defined TEMP call :saidfolder
set "LINES=%SAID%\lines"
type nul >"%LINES%" 2>nul
call :locked 9>userlist.lock\held
set STATUS=%ERRORLEVEL%
call :writelog
del userlist.lock\held 2>nul
rmdir /s /q userlist.lock 2>nul
if not "%SAID%"=="userlist.lock" rmdir /s /q "%SAID%" 2>nul
exit /b %STATUS%

:locked
rem The saved list is none unless it begins with the heading, whatever its
rem name says.
if not exist userlist.txt.saved goto savedok
call :islist userlist.txt.saved
if not defined ISLIST goto notalist
:savedok
rem The list it finds is saved before the first run, unless it is only a
rem heading, as a failed run leaves it.
set "MADE="
if exist userlist.txt.saved goto run
if not exist userlist.txt goto run
call :count userlist.txt
if %COUNT% LSS 1 goto run
call :copywhole userlist.txt userlist.txt.saved
if not defined COPIED goto notsaved
set "MADE=; userlist.txt.saved was made from the list it found"

:run
rem Its messages, then its error line, go to the log: the failure message
rem has no line end of its own.
"%PROGRAM%" >"%SAID%\out" 2>"%SAID%\err"
set STATUS=%ERRORLEVEL%
if "%STATUS%"=="69" echo.>>"%SAID%\out"
type "%SAID%\out" >>"%LINES%"
type "%SAID%\err" >>"%LINES%"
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
if defined COPIED goto log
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
call :islist userlist.txt.saved
if not defined ISLIST goto nolistnow
call :count userlist.txt.saved
for %%F in (userlist.txt.saved) do set "WHEN=%%~tF"
set "WHAT=%WHAT%; the last good list, of %WHEN% with %USERS%, is kept"
call :copywhole userlist.txt.saved userlist.txt
if defined COPIED goto log
rem No room for a copy: the saved list itself, which is whole.
move /y userlist.txt.saved userlist.txt >nul 2>nul
if exist userlist.txt.saved goto notrestored
if not exist userlist.txt goto notrestored
set "WHAT=%WHAT%: the saved copy itself was put back, and is made again on the next run"
goto log
:nosaved
set "WHAT=%WHAT%; there is no earlier good list; userlist.txt holds what this run wrote"
goto log
:nolistnow
set "WHAT=%WHAT%; userlist.txt.saved is no list now, so nothing was put back"
set STATUS=1
goto log
:notrestored
set "WHAT=%WHAT%; the last good list could not be put back, it is in userlist.txt.saved"
:log
call :note status %STATUS%: %WHAT%
exit /b %STATUS%

:notalist
set "WHAT=userlist.txt.saved is no list: it does not begin with the heading"
call :note %WHAT%; nothing was run or changed
exit /b 1
:notsaved
call :note the list could not be saved; nothing was run or changed
exit /b 1
:busy
rem Its one line, beside the running one's files.
set "LINES=userlist.lock\busy%RANDOM%%RANDOM%.lines"
set "NEWLOG=userlist.lock\busy%RANDOM%%RANDOM%.log"
echo %DATE% %TIME% userlist: another run is at work on this board; this one did nothing>"%LINES%"
call :writelog
del "%LINES%" 2>nul
exit /b 75
:badlog
echo userlist-nightly: %CD%\%LOG% is a link or a folder; nothing was done 1>&2
exit /b 1

rem One line for the log.
:note
>>"%LINES%" echo %DATE% %TIME% userlist: %*
exit /b 0

rem The old log and this run's lines into a new file, moved over the log;
rem where that cannot be done, the lines go to standard error.
:writelog
rem Made in the lock's folder, on the log's own disk, so that the move is
rem a rename.
if not defined NEWLOG set "NEWLOG=userlist.lock\log"
if exist "%NEWLOG%" del "%NEWLOG%"
set OLDSIZE=0
if exist "%LOG%" call :size "%LOG%"
if exist "%LOG%" set OLDSIZE=%SIZE%
if exist "%LOG%" copy /y "%LOG%" "%NEWLOG%" >nul 2>nul
if not exist "%LOG%" type nul >"%NEWLOG%" 2>nul
call :size "%NEWLOG%"
if not "%SIZE%"=="%OLDSIZE%" goto logfailed
call :size "%LINES%"
set /a WANT=OLDSIZE+SIZE
type "%LINES%" >>"%NEWLOG%" 2>nul
call :size "%NEWLOG%"
if not "%SIZE%"=="%WANT%" goto logfailed
move /y "%NEWLOG%" "%LOG%" >nul 2>nul
if exist "%NEWLOG%" goto logfailed
exit /b 0
:logfailed
if exist "%NEWLOG%" del "%NEWLOG%" 2>nul
echo userlist-nightly: cannot write %CD%\%LOG%; its lines follow 1>&2
type "%LINES%" 1>&2
exit /b 0

:nofolder
echo userlist-nightly: cannot change to %~1 1>&2
exit /b 1
:usage
echo usage: userlist-nightly.bat BOARD_DIR 1>&2
exit /b 2

rem The board's folder in TEMP, C:\BBS as C.BBS, emptied, in SAID; SAID
rem stays as it was where it cannot be made.
:saidfolder
set "NAME=%CD::=%"
set "NAME=%NAME:\=.%"
set "TRY=%TEMP%\userlist-nightly.%NAME%"
if exist "%TRY%\" rmdir /s /q "%TRY%" 2>nul
mkdir "%TRY%" 2>nul
if exist "%TRY%\" set "SAID=%TRY%"
exit /b 0

rem Copies %1 to %2 whole or not at all: into the lock's folder, made by
rem this run or a dead one, then moved over %2. COPIED is set when the copy
rem is in place with the size of %1.
:copywhole
set "COPIED="
if exist userlist.lock\copy del userlist.lock\copy
call :size "%~1"
set FROMSIZE=%SIZE%
copy /y "%~1" userlist.lock\copy >nul 2>nul
if not exist userlist.lock\copy exit /b 0
call :size userlist.lock\copy
if not "%SIZE%"=="%FROMSIZE%" goto copyfailed
move /y userlist.lock\copy "%~2" >nul 2>nul
if exist userlist.lock\copy goto copyfailed
call :size "%~2"
if "%SIZE%"=="%FROMSIZE%" set COPIED=yes
exit /b 0
:copyfailed
if exist userlist.lock\copy del userlist.lock\copy
exit /b 0

rem The size of the file %1 in bytes, in SIZE; -1 when it is not there.
:size
set SIZE=-1
if exist "%~1" for %%F in ("%~1") do set SIZE=%%~zF
exit /b 0

rem ISLIST is set when the file %1 begins with the heading's first line.
:islist
set "ISLIST="
set "FIRST="
for /f "usebackq delims=" %%L in ("%~1") do if not defined FIRST set "FIRST=%%L"
if "%FIRST%"=="                                   User List:" set ISLIST=yes
exit /b 0

rem How many users the list %1 holds, as a number in COUNT and in words in
rem USERS: its lines but the heading's two, of which the empty one is not
rem counted here.
:count
set COUNT=-1
for /f "usebackq delims=" %%L in ("%~1") do set /a COUNT+=1
set "USERS=%COUNT% users"
if "%COUNT%"=="1" set "USERS=1 user"
exit /b 0
