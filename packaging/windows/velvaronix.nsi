; The velvaRoNix setup program. tools/package-windows builds it with makensis from a staged
; station home:
;   makensis -DVERSION=0.1.0 -DSTAGE=DIR -DOUTFILE=FILE velvaronix.nsi
; STAGE holds bin\velvaronix.exe, www\ and README.txt.
;
; Install: Program Files\velvaRoNix with bin\, www\ and settings\ (kept when there), the
; service installed and started through the program's own "install" and "start", a Start-menu
; shortcut to the panel, and the uninstaller in Apps & Features. Run again over an installed
; version, it stops the service, replaces the program, keeps settings\ and starts it again.
; Uninstall: stops and removes the service and removes everything but settings\ (it holds the
; server's and the panel's passwords), which goes too when its box is ticked, or with
; /REMOVESETTINGS in silent mode. Both run silent with /S.
; Log: each step, and the reason of a failure, goes to %TEMP%\velvaronix-setup.log (appended,
; one line each with its UTC time); an install's lines go to the home's log\ as well when it is
; there at the end. A silent run shows nothing else.

Unicode true
; A 64-bit setup program for the 64-bit program: it needs no 32-bit subsystem (WOW64), and
; its registry and Program Files are the 64-bit ones without redirection.
Target amd64-unicode
!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined (-DVERSION=... -DSTAGE=... -DOUTFILE=...)"
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"

!define PRODUCT "velvaRoNix"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velvaRoNix"
!define PROGRAM "$INSTDIR\bin\velvaronix.exe"
!define SHORTCUT_DIR "$SMPROGRAMS\velvaRoNix"
!define SHORTCUT "${SHORTCUT_DIR}\velvaRoNix panel.url"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\velvaRoNix"
; An upgrade installs where the installed version is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; Installed files carry the times of the staged files (the source date), not the build's.
SetDateSave on
ShowInstDetails show
ShowUninstDetails show

; The setup program's own file properties.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright the velvaRoNix team"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "The velvaRoNix service is running. Open the panel from the Start menu (velvaRoNix panel) to set the capture device, the tuner's port and the server."
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_TEXT_TOP "The settings (the server and the panel password among them) are kept unless you tick them."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var Output
; This run's lines of the log, for the home's log\ at the end ($PLUGINSDIR goes at exit).
Var RunLog

!define SETUP_LOG "$TEMP\velvaronix-setup.log"

; Appends the text on the stack, after the UTC time, as one line to the log in %TEMP% and to
; this run's own lines, and shows it in the details. A log that cannot be written is skipped:
; the run goes on as it would without it.
!macro LogFunction UN
Function ${UN}LogLine
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  Push $R7
  Push $R8
  DetailPrint "$R0"
  ${GetTime} "" "LS" $R1 $R2 $R3 $R4 $R5 $R6 $R7
  StrCpy $R8 "$R3-$R2-$R1T$R5:$R6:$R7Z $R0"
  ClearErrors
  FileOpen $R1 "${SETUP_LOG}" a
  ${IfNot} ${Errors}
    FileSeek $R1 0 END
    FileWrite $R1 "$R8$\r$\n"
    FileClose $R1
  ${EndIf}
  ${If} $RunLog != ""
    ClearErrors
    FileOpen $R1 "$RunLog" a
    ${IfNot} ${Errors}
      FileSeek $R1 0 END
      FileWrite $R1 "$R8$\r$\n"
      FileClose $R1
    ${EndIf}
  ${EndIf}
  Pop $R8
  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro LogFunction ""
!insertmacro LogFunction "un."

!macro Log TEXT
  Push "${TEXT}"
  !ifdef __UNINSTALL__
    Call un.LogLine
  !else
    Call LogLine
  !endif
!macroend

; The system's words for the error code in $R0 (FormatMessage), in $R1, without the line end.
!macro SystemErrorText UN
Function ${UN}SystemErrorText
  System::Call 'kernel32::FormatMessageW(i 0x1200, p 0, i R0, i 0, w .R1, i ${NSIS_MAX_STRLEN}, p 0) i .R2'
  ${If} $R2 == 0
    StrCpy $R1 "error $R0"
    Return
  ${EndIf}
  ${Do}
    StrCpy $R2 $R1 1 -1
    ${If} $R2 != "$\r"
    ${AndIf} $R2 != "$\n"
    ${AndIf} $R2 != " "
      ${ExitDo}
    ${EndIf}
    StrCpy $R1 $R1 -1
  ${Loop}
FunctionEnd
!macroend
!insertmacro SystemErrorText ""

; Fails the whole run: the reason in the log, a message SHOWN (skipped in silent mode) and exit
; code 2, as NSIS uses for an installer that was aborted.
!macro FailShowing TEXT SHOWN
  !insertmacro Log "failed: ${TEXT}"
  MessageBox MB_OK|MB_ICONSTOP "${SHOWN}$\r$\n$\r$\nEach step is in ${SETUP_LOG}." /SD IDOK
  SetErrorLevel 2
  Abort
!macroend
!macro Fail TEXT
  !insertmacro FailShowing "${TEXT}" "${TEXT}"
!macroend
; The same after a run of the program: the message shows its output as well (the log has it).
!macro FailWithOutput TEXT
  !insertmacro FailShowing "${TEXT}" "${TEXT}:$\r$\n$Output"
!macroend

; Logs the program's output in $Output one line at a time, each indented by two spaces.
!macro LogOutputFunction UN
Function ${UN}LogOutput
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R0 $Output
  ${DoUntil} $R0 == ""
    ; Up to the first line feed, or the end.
    StrCpy $R1 0
    ${Do}
      StrCpy $R2 $R0 1 $R1
      ${If} $R2 == "$\n"
      ${OrIf} $R2 == ""
        ${ExitDo}
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Loop}
    StrCpy $R3 $R0 $R1
    IntOp $R1 $R1 + 1
    StrCpy $R0 $R0 "" $R1
    StrCpy $R2 $R3 1 -1
    ${If} $R2 == "$\r"
      StrCpy $R3 $R3 -1
    ${EndIf}
    ${If} $R3 != ""
      !insertmacro Log "  $R3"
    ${EndIf}
  ${Loop}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro LogOutputFunction ""
!insertmacro LogOutputFunction "un."

; Runs the installed program with WORD ("" for the state line); its exit code in $0 and its
; output in $Output (also in the log).
!macro RunProgram WORD
  nsExec::ExecToStack '"${PROGRAM}" ${WORD}'
  Pop $0
  Pop $Output
  !insertmacro Log "velvaronix ${WORD}: exit code $0"
  !ifdef __UNINSTALL__
    Call un.LogOutput
  !else
    Call LogOutput
  !endif
!macroend

; The service's state word (running, stopped, unknown, ...) in $1, read from the program's
; state line "velvaronix service: WORD". While the service is starting the program prints
; nothing: ask again, up to 30 s.
!macro ServiceState UN
Function ${UN}ServiceState
  StrCpy $1 ""
  ${IfNot} ${FileExists} "${PROGRAM}"
    StrCpy $1 "unknown"
    Return
  ${EndIf}
  StrCpy $2 0
  ${Do}
    nsExec::ExecToStack '"${PROGRAM}"'
    Pop $0
    Pop $Output
    StrCpy $3 $Output 20
    ${If} $3 == "velvaronix service: "
      StrCpy $1 $Output "" 20
      ; Up to the end of the line.
      StrCpy $4 0
      ${Do}
        StrCpy $5 $1 1 $4
        ${If} $5 == "$\r"
        ${OrIf} $5 == "$\n"
        ${OrIf} $5 == ""
          ${ExitDo}
        ${EndIf}
        IntOp $4 $4 + 1
      ${Loop}
      StrCpy $1 $1 $4
      Return
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 >= 30
      StrCpy $1 "unreadable"
      Return
    ${EndIf}
    Sleep 1000
  ${Loop}
FunctionEnd
!macroend
!insertmacro ServiceState ""
!insertmacro ServiceState "un."

; Stops the installed service when it runs and removes it when it is installed; fails the run
; with the program's words when either does not work.
!macro RemoveService UN
Function ${UN}RemoveService
  Call ${UN}ServiceState
  !insertmacro Log "velvaRoNix service: $1"
  ${If} $1 == "unknown"
    Return
  ${EndIf}
  ${If} $1 != "stopped"
    !insertmacro Log "stopping the service"
    !insertmacro RunProgram "stop"
    ${If} $0 != 0
      !insertmacro FailWithOutput "The velvaRoNix service could not be stopped (exit code $0)"
    ${EndIf}
  ${EndIf}
  !insertmacro Log "removing the service"
  !insertmacro RunProgram "uninstall"
  ${If} $0 != 0
    !insertmacro FailWithOutput "The velvaRoNix service could not be removed (exit code $0)"
  ${EndIf}
FunctionEnd
!macroend
!insertmacro RemoveService ""
!insertmacro RemoveService "un."

; The panel's port for the shortcut: the leading digits of settings\wwwport when they make a
; port from 1 to 65535 (as the station reads the file), else 8080. In $1.
Function PanelPort
  StrCpy $1 8080
  ClearErrors
  FileOpen $2 "$INSTDIR\settings\wwwport" r
  ${If} ${Errors}
    Return
  ${EndIf}
  FileRead $2 $3 16
  FileClose $2
  StrCpy $4 0
  StrCpy $6 ""
  ${Do}
    StrCpy $5 $3 1 $4
    ${If} $5 == ""
      ${ExitDo}
    ${EndIf}
    ; A digit is one of these ten; anything else ends the number.
    StrCpy $7 0
    ${Do}
      StrCpy $8 "0123456789" 1 $7
      ${If} $8 == ""
      ${OrIf} $8 == $5
        ${ExitDo}
      ${EndIf}
      IntOp $7 $7 + 1
    ${Loop}
    ${If} $8 == ""
      ${ExitDo}
    ${EndIf}
    ; No leading zeros: IntOp would read them as octal.
    ${If} $6 != ""
    ${OrIf} $5 != "0"
      StrCpy $6 "$6$5"
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
  StrLen $5 $6
  ${If} $6 == ""
  ${OrIf} $5 > 5
    Return
  ${EndIf}
  IntOp $5 $6 + 0
  ${If} $5 >= 1
  ${AndIf} $5 <= 65535
    StrCpy $1 $5
  ${EndIf}
FunctionEnd

Function .onInit
  InitPluginsDir
  StrCpy $RunLog "$PLUGINSDIR\run.log"
  !insertmacro Log "velvaRoNix ${VERSION} setup started: $CMDLINE"
  ${IfNot} ${RunningX64}
    !insertmacro Fail "velvaRoNix needs a 64-bit Windows."
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; This run's lines go to the home's log\ as well, when the home has one by now (the service
; makes it at its first start), so that the home tells how it was installed.
Function CopyRunLogToHome
  ${IfNot} ${FileExists} "$INSTDIR\log\*.*"
    Return
  ${EndIf}
  ClearErrors
  FileOpen $1 "$RunLog" r
  ${If} ${Errors}
    Return
  ${EndIf}
  FileOpen $2 "$INSTDIR\log\velvaronix-setup.log" a
  ${IfNot} ${Errors}
    FileSeek $2 0 END
    ${Do}
      ClearErrors
      FileRead $1 $3
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      FileWrite $2 $3
    ${Loop}
    FileClose $2
  ${EndIf}
  FileClose $1
FunctionEnd

Function .onInstSuccess
  !insertmacro Log "done: velvaRoNix ${VERSION} is installed in $INSTDIR and its service runs"
  Call CopyRunLogToHome
FunctionEnd

Function .onInstFailed
  Call CopyRunLogToHome
FunctionEnd

Section "velvaRoNix" SectionProgram
  SectionIn RO
  !insertmacro Log "installing into $INSTDIR"
  ; The home first: a folder that cannot be made fails the run with the system's reason
  ; before anything is changed.
  ClearErrors
  CreateDirectory "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    System::Call 'kernel32::CreateDirectoryW(w "$INSTDIR", p 0) i .R1 ?e'
    Pop $R0
    Call SystemErrorText
    !insertmacro Fail "The folder $INSTDIR could not be created: $R1"
  ${EndIf}

  ; An installed version: its service stops and goes before its program is replaced.
  Call RemoveService

  !insertmacro Log "copying the program, www\ and README.txt"
  ClearErrors
  SetOutPath "$INSTDIR\bin"
  File "${STAGE}\bin\velvaronix.exe"
  ; The static files are replaced as a whole, so none of an older version stays behind.
  RMDir /r "$INSTDIR\www"
  SetOutPath "$INSTDIR\www"
  File /r "${STAGE}\www\*"
  SetOutPath "$INSTDIR"
  File "${STAGE}\README.txt"
  ; Kept as it is when it is there (an upgrade, or settings put in place before).
  CreateDirectory "$INSTDIR\settings"
  ; A silent run skips a file it cannot write and goes on: the error flag tells.
  ${If} ${Errors}
    !insertmacro Fail "The program's files could not all be written to $INSTDIR."
  ${EndIf}

  !insertmacro Log "writing the uninstaller and its Apps & Features entry"
  ClearErrors
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
    !insertmacro Fail "The uninstaller could not be written to $INSTDIR\uninstall.exe."
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "${PROGRAM}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  Call PanelPort
  !insertmacro Log "adding the Start-menu shortcut to http://localhost:$1/velvaronix"
  CreateDirectory "${SHORTCUT_DIR}"
  Delete "${SHORTCUT}"
  WriteINIStr "${SHORTCUT}" "InternetShortcut" "URL" "http://localhost:$1/velvaronix"

  !insertmacro Log "installing the service"
  !insertmacro RunProgram "install"
  ${If} $0 != 0
    !insertmacro FailWithOutput "The velvaRoNix service could not be installed (exit code $0)"
  ${EndIf}
  !insertmacro Log "starting the service"
  !insertmacro RunProgram "start"
  ${If} $0 != 0
    !insertmacro FailWithOutput "The velvaRoNix service could not be started (exit code $0)"
  ${EndIf}
SectionEnd

Section "un.velvaRoNix (the program, its service, log and shortcut)"
  SectionIn RO
  !insertmacro Log "uninstalling from $INSTDIR"
  Call un.RemoveService

  !insertmacro Log "removing the program, www\, log\, README.txt and the shortcut"
  Delete "$INSTDIR\bin\velvaronix.exe"
  RMDir "$INSTDIR\bin"
  RMDir /r "$INSTDIR\www"
  RMDir /r "$INSTDIR\log"
  Delete "$INSTDIR\README.txt"
  Delete "${SHORTCUT}"
  RMDir "${SHORTCUT_DIR}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
SectionEnd

Section /o "un.Settings (the server, the panel password, the presets)" SectionSettings
  !insertmacro Log "removing settings\"
  RMDir /r "$INSTDIR\settings"
SectionEnd

Section "-un.Home"
  ; Gone only when empty: the settings kept, or anything else an operator put there, stay.
  RMDir "$INSTDIR"
SectionEnd

; The uninstaller runs from a copy of itself in %TEMP%\~nsuX.tmp, so that it can remove its
; own uninstall.exe; a running program cannot be deleted, and the copy would otherwise stay
; until Windows restarts. A hidden command prompt, in %TEMP% so that it holds neither, removes
; the copy and its folder (rd removes only an empty one) once this process has ended: it tries
; after 2, 5 and 10 seconds (ping is the prompt's own way to wait; a plain chain of commands,
; as every command prompt reads it alike). A run from anywhere else (with _?=) leaves nothing.
!define REMOVE_COPY '& del /F /Q "$EXEPATH" & rd "$EXEDIR"'
Function un.RemoveOwnCopy
  ${GetParent} "$EXEDIR" $0
  ${GetFileName} "$EXEDIR" $1
  StrCpy $2 $1 4
  StrCpy $3 $1 "" -4
  ${If} $0 != $TEMP
  ${OrIf} $2 != "~nsu"
  ${OrIf} $3 != ".tmp"
    Return
  ${EndIf}
  !insertmacro Log "removing this uninstaller's copy $EXEPATH when it has ended"
  ExecShell "" "$SYSDIR\cmd.exe" '/C cd /d "$TEMP" & ping -n 3 127.0.0.1 >NUL ${REMOVE_COPY} & ping -n 4 127.0.0.1 >NUL ${REMOVE_COPY} & ping -n 6 127.0.0.1 >NUL ${REMOVE_COPY}' SW_HIDE
FunctionEnd

Function un.onUninstSuccess
  !insertmacro Log "done: velvaRoNix is uninstalled"
  Call un.RemoveOwnCopy
FunctionEnd

Function un.onUninstFailed
  Call un.RemoveOwnCopy
FunctionEnd

; After the sections: it selects one of them.
Function un.onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro Log "velvaRoNix ${VERSION} uninstaller started: $CMDLINE"
  ; /REMOVESETTINGS removes settings\ too (the box on the components page).
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SectionSettings}
  ${EndIf}
FunctionEnd
