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

; Fails the whole run: a message (skipped in silent mode) and exit code 2, as NSIS uses for
; an installer that was aborted.
!macro Fail TEXT
  DetailPrint "${TEXT}"
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

; Runs the installed program with WORD ("" for the state line); its exit code in $0 and its
; output in $Output (also shown in the details).
!macro RunProgram WORD
  nsExec::ExecToStack '"${PROGRAM}" ${WORD}'
  Pop $0
  Pop $Output
  ${If} $Output != ""
    DetailPrint "$Output"
  ${EndIf}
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
  DetailPrint "velvaRoNix service: $1"
  ${If} $1 == "unknown"
    Return
  ${EndIf}
  ${If} $1 != "stopped"
    !insertmacro RunProgram "stop"
    ${If} $0 != 0
      !insertmacro Fail "The velvaRoNix service could not be stopped (exit code $0):$\r$\n$Output"
    ${EndIf}
  ${EndIf}
  !insertmacro RunProgram "uninstall"
  ${If} $0 != 0
    !insertmacro Fail "The velvaRoNix service could not be removed (exit code $0):$\r$\n$Output"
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
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "velvaRoNix needs a 64-bit Windows." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "velvaRoNix" SectionProgram
  SectionIn RO
  ; An installed version: its service stops and goes before its program is replaced.
  Call RemoveService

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

  WriteUninstaller "$INSTDIR\uninstall.exe"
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
  CreateDirectory "${SHORTCUT_DIR}"
  Delete "${SHORTCUT}"
  WriteINIStr "${SHORTCUT}" "InternetShortcut" "URL" "http://localhost:$1/velvaronix"

  !insertmacro RunProgram "install"
  ${If} $0 != 0
    !insertmacro Fail "The velvaRoNix service could not be installed (exit code $0):$\r$\n$Output"
  ${EndIf}
  !insertmacro RunProgram "start"
  ${If} $0 != 0
    !insertmacro Fail "The velvaRoNix service could not be started (exit code $0):$\r$\n$Output"
  ${EndIf}
SectionEnd

Section "un.velvaRoNix (the program, its service, log and shortcut)"
  SectionIn RO
  Call un.RemoveService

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
  RMDir /r "$INSTDIR\settings"
SectionEnd

Section "-un.Home"
  ; Gone only when empty: the settings kept, or anything else an operator put there, stay.
  RMDir "$INSTDIR"
SectionEnd

; After the sections: it selects one of them.
Function un.onInit
  SetRegView 64
  SetShellVarContext all
  ; /REMOVESETTINGS removes settings\ too (the box on the components page).
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SectionSettings}
  ${EndIf}
FunctionEnd
