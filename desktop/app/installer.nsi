; Brimlet's Windows installer: for the member alone (no administrator rights), into
; %LOCALAPPDATA%\Programs\Brimlet. scripts/installer lays out the files and builds it:
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.2.3 -DSTAGE=<files> -DICON=<ico> -DOUTFILE=<exe>
; Arguments (besides NSIS's own /S, all silent):
;   /SILENT             only the progress page, no question
;   /CLOSEAPPLICATIONS  a Brimlet.exe still running after 20 s is ended
;   /NORESTART          accepted; nothing here ever needs a restart
;   /RELAUNCH=1         Brimlet.exe starts again once the files are in place
; The uninstaller keeps the member's device.json and web storage unless asked (a question,
; default No; /PURGE when silent).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Brimlet"
!define MUTEX "BrimletDesktopMutex"
!define SYNCHRONIZE 0x00100000
!define ERROR_ACCESS_DENIED 5
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brimlet"
; Half-second looks at the mutex: 40 are the 20 s an update waits for the program to end.
!define WAIT_TRIES 40
!define KILL_WAIT_TRIES 10

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Brimlet"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show
SetOverwrite on
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} 설치"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PRODUCT}"

Var Silent
Var CloseApps
Var Relaunch
Var Purge

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE skip_unless_asking
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE skip_finish
!define MUI_FINISHPAGE_RUN "$INSTDIR\Brimlet.exe"
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_CUSTOMFUNCTION_PRE un.skip_unless_asking
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Korean"

; --- arguments ----------------------------------------------------------------------------

; $0: the command line's arguments. Sets $Silent, $CloseApps, $Relaunch and $Purge.
!macro READ_ARGUMENTS
  ${GetParameters} $0
  StrCpy $Silent 0
  StrCpy $CloseApps 0
  StrCpy $Relaunch 0
  StrCpy $Purge 0
  ClearErrors
  ${GetOptions} $0 "/SILENT" $1
  ${IfNot} ${Errors}
    StrCpy $Silent 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/CLOSEAPPLICATIONS" $1
  ${IfNot} ${Errors}
    StrCpy $CloseApps 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/RELAUNCH=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == "1"
    StrCpy $Relaunch 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    StrCpy $Purge 1
  ${EndIf}
  ${If} ${Silent}
    StrCpy $Silent 1
  ${EndIf}
!macroend

Function .onInit
  !insertmacro READ_ARGUMENTS
  ${If} $Silent == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro READ_ARGUMENTS
  ${If} $Silent == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

Function skip_unless_asking
  ${If} $Silent == 1
    Abort
  ${EndIf}
FunctionEnd

Function un.skip_unless_asking
  ${If} $Silent == 1
    Abort
  ${EndIf}
FunctionEnd

; The finish page's "run" box would start the program a second time after /RELAUNCH=1.
Function skip_finish
  ${If} $Silent == 1
  ${OrIf} $Relaunch == 1
    Abort
  ${EndIf}
FunctionEnd

; --- the running program ------------------------------------------------------------------

; Whether the program's mutex exists now: $0 is 1 when it does (also when it exists but
; may not be opened), else 0.
!macro APP_RUNNING un
Function ${un}app_running
  System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${MUTEX}") p.r1 ?e'
  Pop $2
  ${If} $1 != 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 1
  ${ElseIf} $2 = ${ERROR_ACCESS_DENIED}
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
FunctionEnd

; Waits until the mutex is gone, at most $3 looks half a second apart; $0 as above.
Function ${un}wait_for_app
  ${Do}
    Call ${un}app_running
    ${If} $0 = 0
    ${OrIf} $3 <= 1
      Return
    ${EndIf}
    IntOp $3 $3 - 1
    Sleep 500
  ${Loop}
FunctionEnd

; Ends every Brimlet.exe of this member by force and waits for the mutex to go; $0 as above.
Function ${un}end_app
  DetailPrint "실행 중인 Brimlet 를 종료하는 중…"
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM Brimlet.exe'
  Pop $1
  StrCpy $3 ${KILL_WAIT_TRIES}
  Call ${un}wait_for_app
FunctionEnd
!macroend
!insertmacro APP_RUNNING ""
!insertmacro APP_RUNNING "un."

; An update starts this installer and ends the program at once, so the files are free once
; the program's mutex is gone: wait for it (20 s). Still there then: with
; /CLOSEAPPLICATIONS the program is ended; without, an interactive installer asks to
; retry and a silent one ends with status 2 and changes nothing.
Function wait_until_app_ended
  Call app_running
  ${If} $0 = 0
    Return
  ${EndIf}
  DetailPrint "실행 중인 Brimlet 가 끝나기를 기다리는 중…"
  StrCpy $3 ${WAIT_TRIES}
  Call wait_for_app
  ${If} $0 = 0
    Return
  ${EndIf}
  ${If} $CloseApps == 1
    Call end_app
    ${If} $0 = 0
      Return
    ${EndIf}
  ${EndIf}
  ${Do}
    DetailPrint "Brimlet 가 아직 실행 중이라 설치하지 못했어요."
    ${If} $Silent == 1
      SetErrorLevel 2
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Brimlet 가 실행 중이라 설치할 수 없어요. 트레이 아이콘에서 Brimlet 를 종료한 뒤 [다시 시도]를 눌러 주세요." IDRETRY retry
    SetErrorLevel 2
    Quit
    retry:
    StrCpy $3 ${KILL_WAIT_TRIES}
    Call wait_for_app
  ${LoopUntil} $0 = 0
FunctionEnd

; --- install ------------------------------------------------------------------------------

Section "Brimlet"
  ${If} $Silent == 1
    SetAutoClose true
  ${EndIf}
  Call wait_until_app_ended

  ; Folders are replaced whole, so that nothing of an older version stays in them.
  RMDir /r "$INSTDIR\js"
  RMDir /r "$INSTDIR\driver"
  SetOutPath "$INSTDIR"
  File "${STAGE}/Brimlet.exe"
  File "${STAGE}/monitor.html"
!ifdef WEBVIEW2_LOADER
  File "${STAGE}/WebView2Loader.dll"
!endif
  SetOutPath "$INSTDIR\js"
  File "${STAGE}/js/*.js"
  SetOutPath "$INSTDIR\driver"
  File /r "${STAGE}/driver/*"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\Brimlet.exe" --autostart'
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Brimlet.exe" "" "$INSTDIR\Brimlet.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\Brimlet.exe",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function .onInstSuccess
  ${If} $Relaunch == 1
    Exec '"$INSTDIR\Brimlet.exe"'
  ${EndIf}
FunctionEnd

; --- uninstall ----------------------------------------------------------------------------

; The member asked to remove the program: a running one is ended at once.
Section "Uninstall"
  ${If} $Silent == 1
    SetAutoClose true
  ${EndIf}
  Call un.app_running
  ${If} $0 = 1
    Call un.end_app
    ${If} $0 = 1
      DetailPrint "Brimlet 가 아직 실행 중이라 지우지 못했어요."
      ${If} $Silent == 1
        SetErrorLevel 2
        Quit
      ${EndIf}
      MessageBox MB_OK|MB_ICONEXCLAMATION "Brimlet 가 실행 중이라 지울 수 없어요. 트레이 아이콘에서 Brimlet 를 종료한 뒤 다시 시도해 주세요." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}

  ${If} $Purge == 0
  ${AndIf} $Silent == 0
    MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION "이 PC의 수집 장치 등록(device.json)과 Brimlet 화면의 로그인 정보도 함께 지울까요?$\n$\n지우지 않으면 다시 설치했을 때 그대로 이어서 쓸 수 있어요." /SD IDNO IDNO keep
    StrCpy $Purge 1
    keep:
  ${EndIf}

  Delete "$INSTDIR\Brimlet.exe"
  Delete "$INSTDIR\monitor.html"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\js"
  RMDir /r "$INSTDIR\driver"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; What the program fetched for itself: the headless browser and downloaded updates.
  RMDir /r "$LOCALAPPDATA\Brimlet\browsers"
  RMDir /r "$LOCALAPPDATA\Brimlet\updates"
  ${If} $Purge == 1
    ; The member's own: device.json (and the rest of the settings), the web storage.
    RMDir /r "$APPDATA\Brimlet"
    RMDir /r "$LOCALAPPDATA\Brimlet"
  ${Else}
    RMDir "$LOCALAPPDATA\Brimlet"
  ${EndIf}
SectionEnd
