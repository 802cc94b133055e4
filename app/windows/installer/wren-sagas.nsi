; The launcher's Windows installer: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\Wren Sagas, with a Start-menu shortcut, an entry under the user's
; Uninstall key and an uninstaller that removes the program and leaves the game and its data alone.
;
; Built by make_installer.cmake, which defines:
;   VERSION        the launcher's version (a semantic version)
;   VERSION_FIXED  its four-part form for the version record (1.2.0 -> 1.2.0.0)
;   PUBLISHER      who publishes the launcher (WREN_PUBLISHER): the uninstall entry's Publisher
;                  and the version record's CompanyName and LegalCopyright
;   OUTFILE        the installer to write
;   ICON           the launcher's icon file (.ico)
;   FILES_NSH      the payload: macros PAYLOAD_INSTALL and PAYLOAD_UNINSTALL
;   BOOTSTRAPPER   (optional) the WebView2 runtime's bootstrapper, run silently when the runtime
;                  is missing
;   FILE_WAIT_SECONDS (optional, default 30) how long an update waits for the running launcher
;                  to let go of its file
;
; Command line, as the launcher passes it when it updates itself:
;   (none)   the interactive installer
;   /S       quiet: nothing shown, nothing asked
;   /P       passive: progress shown, nothing asked, closes when done
;   /UPDATE  an update of an existing install: its folder, no question about it, shortcuts kept
;   /R       start the launcher when done, with the arguments that follow /ARGS
;   /ARGS    everything after it (quoted as the system splits a command line) goes to the launcher

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
${StrStr}
${UnStrStr}

!define PRODUCT "Wren Sagas"
!define IDENTIFIER "com.wrensagas.launcher"
!define EXE "wren-sagas.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
; The WebView2 runtime's registration (its client id under EdgeUpdate), per machine and per user.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
!ifndef FILE_WAIT_SECONDS
  !define FILE_WAIT_SECONDS 30
!endif

!include "${FILES_NSH}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var Passive        ; 1 with /P
Var Update         ; 1 with /UPDATE
Var Restart        ; 1 with /R
Var LauncherArgs   ; what follows /ARGS, as given
Var Mode           ; "interactive", "passive" or "quiet", for the log

; --- pages -------------------------------------------------------------------------------------
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "Setup will install ${PRODUCT} ${VERSION} for you alone: no administrator rights are needed.$\r$\n$\r$\nThe game itself is downloaded by ${PRODUCT} when it starts.$\r$\n$\r$\nClick Next to continue."
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipUnlessAsking
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipUnlessAskingForFolder
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipUnlessAsking
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION_FIXED}"
VIFileVersion "${VERSION_FIXED}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

; --- helpers -----------------------------------------------------------------------------------

; Appends a line to install.log in the install folder (which exists by then).
!macro Log text
  Push `${text}`
  Call WriteLog
!macroend
Function WriteLog
  Exch $0
  Push $1
  Push $2
  ClearErrors
  FileOpen $1 "$INSTDIR\install.log" a
  ${IfNot} ${Errors}
    FileSeek $1 0 END $2
    ${If} $2 == 0
      FileWriteWord $1 0xFEFF  ; UTF-16 byte-order mark
    ${EndIf}
    FileWriteUTF16LE $1 "$0$\r$\n"
    FileClose $1
  ${EndIf}
  DetailPrint $0
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Names a file of the install (relative to it) in install.files, the list the uninstaller removes.
; Updates add to the list, so a file that a later version no longer ships still goes at uninstall.
!macro TrackFile name
  Push `${name}`
  Call TrackFile
!macroend
Function TrackFile
  Exch $0
  Push $1
  ClearErrors
  FileOpen $1 "$INSTDIR\install.files" a
  ${IfNot} ${Errors}
    FileSeek $1 0 END
    FileWriteUTF16LE $1 "$0$\r$\n"
    FileClose $1
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Removes every file named in install.files. The list is a file in a folder its user can write, so
; no line is trusted: each is resolved to a full path (either separator, ".." taken into account)
; and its file removed only when that path lies inside the install folder. A line with a wildcard
; (Delete would expand it), one that names a drive or starts at a root, and one that resolves
; anywhere else (the game's files, another program's) is skipped.
Function un.RemoveTrackedFiles
  GetFullPathName $5 "$INSTDIR"
  StrLen $6 "$5\"
  ClearErrors
  FileOpen $0 "$INSTDIR\install.files" r
  IfErrors done
  loop:
    ClearErrors
    FileReadUTF16LE $0 $1
    IfErrors close
    trim:
      StrCpy $2 $1 1 -1
      ${If} $2 == "$\n"
      ${OrIf} $2 == "$\r"
        StrCpy $1 $1 -1
        Goto trim
      ${EndIf}
    ${If} $1 == ""
      Goto loop
    ${EndIf}
    ${UnStrStr} $2 $1 "*"
    ${UnStrStr} $7 $1 "?"
    StrCpy $3 $1 1
    StrCpy $4 $1 1 1
    ${If} $2 != ""
    ${OrIf} $7 != ""
    ${OrIf} $3 == "\"
    ${OrIf} $3 == "/"
    ${OrIf} $4 == ":"
      Goto loop
    ${EndIf}
    ClearErrors
    GetFullPathName $2 "$INSTDIR\$1"
    IfErrors loop
    ; Inside: the install folder's full path and a separator, then at least one character.
    StrCpy $3 $2 $6
    StrLen $4 $2
    ${If} $3 != "$5\"
    ${OrIf} $4 <= $6
      Goto loop
    ${EndIf}
    Delete "$2"
    Goto loop
  close:
    FileClose $0
  done:
  Delete "$INSTDIR\install.files"
FunctionEnd

; $0: 1 when the option (a whole word, any case) is among the installer's own options.
!macro HasOption options name
  ${StrStr} $0 " ${options} " " ${name} "
  ${If} $0 != ""
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
!macroend

Function SkipUnlessAsking
  ${If} $Passive == 1
  ${OrIf} $Restart == 1
    Abort
  ${EndIf}
FunctionEnd

Function SkipUnlessAskingForFolder
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

; $0: 1 when the WebView2 runtime is registered for the machine or for this user.
Function WebView2Installed
  Push $1
  StrCpy $0 0
  SetRegView 64
  ReadRegStr $1 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $1 == ""
  ${OrIf} $1 == "0.0.0.0"
    ReadRegStr $1 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    StrCpy $0 1
  ${EndIf}
  Pop $1
FunctionEnd

Function .onInit
  ; The installer's own options come before /ARGS; everything after it is the launcher's.
  ${GetParameters} $R0
  StrCpy $R1 " $R0 "
  ${StrStr} $R2 $R1 " /ARGS "
  StrCpy $LauncherArgs ""
  ${If} $R2 != ""
    StrLen $R3 $R1
    StrLen $R4 $R2
    IntOp $R3 $R3 - $R4
    StrCpy $R1 $R1 $R3
    StrCpy $LauncherArgs $R2 "" 7
    StrCpy $LauncherArgs $LauncherArgs -1
  ${EndIf}
  !insertmacro HasOption $R1 "/P"
  StrCpy $Passive $0
  !insertmacro HasOption $R1 "/UPDATE"
  StrCpy $Update $0
  !insertmacro HasOption $R1 "/R"
  StrCpy $Restart $0
  ${If} ${Silent}
    StrCpy $Mode "quiet"
    StrCpy $Passive 0
  ${ElseIf} $Passive == 1
    StrCpy $Mode "passive"
  ${Else}
    StrCpy $Mode "interactive"
  ${EndIf}
FunctionEnd

; Waits until the running launcher (which ends right after it started this installer) lets go of
; its file, for at most FILE_WAIT_SECONDS.
Function WaitForLauncherFile
  IfFileExists "$INSTDIR\${EXE}" 0 done
  System::Call "kernel32::GetTickCount64() l .R6"
  IntOp $R6 $R6 + ${FILE_WAIT_SECONDS}000  ; the deadline, in milliseconds since the system started
  StrCpy $R7 0
  retry:
    ClearErrors
    FileOpen $R8 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $R8
      Goto done
    ${EndIf}
    ${If} $R7 == 0
      DetailPrint "Waiting for ${PRODUCT} to close..."
      StrCpy $R7 1
    ${EndIf}
    System::Call "kernel32::GetTickCount64() l .R5"
    IntCmp $R5 $R6 0 0 timeout
    Sleep 100
    Goto retry
  timeout:
    !insertmacro Log "$INSTDIR\${EXE} is still in use after ${FILE_WAIT_SECONDS} s"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running, so it cannot be updated.$\r$\nClose it and run the installer again." /SD IDOK
    SetErrorLevel 2
    Abort "${PRODUCT} is still running: $INSTDIR\${EXE} is in use."
  done:
FunctionEnd

Function CheckWebView2
  Call WebView2Installed
  ${If} $0 == 1
    !insertmacro Log "The WebView2 runtime is installed."
    Return
  ${EndIf}
!ifdef BOOTSTRAPPER
  !insertmacro Log "The WebView2 runtime is missing: running its bootstrapper."
  InitPluginsDir
  File "/oname=$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" "${BOOTSTRAPPER}"
  ClearErrors
  ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install' $1
  ${If} ${Errors}
    !insertmacro Log "The WebView2 runtime's bootstrapper could not be started."
  ${Else}
    !insertmacro Log "The WebView2 runtime's bootstrapper ended with status $1."
  ${EndIf}
!else
  !insertmacro Log "The WebView2 runtime is missing: ${PRODUCT} needs it to open its window; it comes from ${WEBVIEW2_PAGE}"
  ${If} $Mode == "interactive"
    MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nIt is free from Microsoft: ${WEBVIEW2_PAGE}$\r$\n$\r$\nInstall it, then start ${PRODUCT}."
  ${EndIf}
!endif
FunctionEnd

; --- install -----------------------------------------------------------------------------------
Section "${PRODUCT}" SecMain
  SectionIn RO
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
  CreateDirectory "$INSTDIR"
  !insertmacro Log "${PRODUCT} ${VERSION}: $Mode install into $INSTDIR$\r$\n  (update: $Update, restart: $Restart)"
  Call WaitForLauncherFile
  SetOverwrite on
  !insertmacro PAYLOAD_INSTALL
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; An update keeps the shortcuts the player has (or removed).
  ${If} $Update != 1
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
    ${If} $Mode == "interactive"
      CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
    ${EndIf}
  ${EndIf}

  Call CheckWebView2
  !insertmacro Log "Installed."
SectionEnd

Function .onInstSuccess
  ${If} $Restart == 1
    !insertmacro Log "Starting ${PRODUCT}: $LauncherArgs"
    Exec '"$INSTDIR\${EXE}" $LauncherArgs'
  ${EndIf}
FunctionEnd

; --- uninstall ---------------------------------------------------------------------------------
; Removes what the installer put there; the game folder and the launcher's data (under
; %LOCALAPPDATA%\com.wrensagas.launcher) stay.
Section "Uninstall"
  Call un.RemoveTrackedFiles
  !insertmacro PAYLOAD_UNINSTALL
  Delete "$INSTDIR\install.log"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
