; orvane-VERSION-setup.exe: installs Orvane on 64-bit Windows, for all users.
; Built by tools/cross-build windows from the two zips' folders:
;   makensis -DVERSION=1.0.0 -DWIN64=STAGE64 -DWIN32=STAGE32 -DICON=MAINICON.ico
;            -DLICENSE=LICENSE -DOUTFILE=orvane-1.0.0-setup.exe orvane-setup.nsi
; Silent: setup.exe /S [/D=FOLDER]; uninstall.exe /S.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "MUI2.nsh"
!include "x64.nsh"

!define PRODUCT "Orvane"
!define PUBLISHER "Orvane developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvane"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

; The installer's own version resource.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "MIT licence, the Orvane developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\OrvanePanel.exe"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "French"

LangString NameProgram ${LANG_ENGLISH} "Orvane (required)"
LangString NameProgram ${LANG_FRENCH} "Orvane (obligatoire)"
LangString NameDevelop ${LANG_ENGLISH} "Header and import libraries"
LangString NameDevelop ${LANG_FRENCH} "En-tête et bibliothèques d'importation"
LangString NameDriver ${LANG_ENGLISH} "Install the WinUSB driver for the transmitter"
LangString NameDriver ${LANG_FRENCH} "Installer le pilote WinUSB de l'émetteur"
LangString DescProgram ${LANG_ENGLISH} "The control panel (Start menu: Orvane), orvane.exe, OrvaneLink.dll and libusb-1.0.dll, 64-bit; OrvaneLink.dll for 32-bit programs in the win32 folder; the INF."
LangString DescProgram ${LANG_FRENCH} "Le panneau de commande (menu Démarrer : Orvane), orvane.exe, OrvaneLink.dll et libusb-1.0.dll, 64 bits ; OrvaneLink.dll pour les programmes 32 bits dans le dossier win32 ; l'INF."
LangString DescDevelop ${LANG_ENGLISH} "For programmers: OrvaneLink.h, and OrvaneLink.def and OrvaneLink.lib for 32-bit and 64-bit programs, in the sdk folder."
LangString DescDevelop ${LANG_FRENCH} "Pour les programmeurs : OrvaneLink.h, et OrvaneLink.def et OrvaneLink.lib pour les programmes 32 et 64 bits, dans le dossier sdk."
LangString DescDriver ${LANG_ENGLISH} "Binds the transmitter (USB 0C70:0000) to Microsoft's WinUSB with orvane-winusb.inf (pnputil). The INF is not signed: Windows asks before it installs it, and refuses it where only signed drivers are allowed. Then use UsbDk instead (https://github.com/daynix/UsbDk) and set ORVANE_USB_BACKEND=usbdk."
LangString DescDriver ${LANG_FRENCH} "Associe l'émetteur (USB 0C70:0000) au pilote WinUSB de Microsoft avec orvane-winusb.inf (pnputil). L'INF n'est pas signé : Windows demande confirmation avant de l'installer, et le refuse là où seuls les pilotes signés sont admis. Utilisez alors UsbDk (https://github.com/daynix/UsbDk) et définissez ORVANE_USB_BACKEND=usbdk."
LangString DriverFailed ${LANG_ENGLISH} "pnputil could not install orvane-winusb.inf (exit code $0). Windows may accept only signed drivers here: install UsbDk (https://github.com/daynix/UsbDk) and set ORVANE_USB_BACKEND=usbdk, or bind WinUSB with Zadig."
LangString DriverFailed ${LANG_FRENCH} "pnputil n'a pas pu installer orvane-winusb.inf (code $0). Windows n'admet peut-être ici que des pilotes signés : installez UsbDk (https://github.com/daynix/UsbDk) et définissez ORVANE_USB_BACKEND=usbdk, ou associez WinUSB avec Zadig."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "This installer is for 64-bit Windows. On 32-bit Windows, use orvane-${VERSION}-win32.zip." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  !insertmacro MUI_LANGDLL_DISPLAY
FunctionEnd

Section "!$(NameProgram)" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${WIN64}\OrvanePanel.exe"
  File "${WIN64}\orvane.exe"
  File "${WIN64}\OrvaneLink.dll"
  File "${WIN64}\libusb-1.0.dll"
  File "${WIN64}\orvane-winusb.inf"
  File "${WIN64}\README-Windows.txt"
  File "${WIN64}\LICENSE.txt"
  File "${WIN64}\COPYING-libusb.txt"
  ; For 32-bit programs that load OrvaneLink.dll: beside their .exe.
  SetOutPath "$INSTDIR\win32"
  File "${WIN32}\OrvaneLink.dll"
  File "${WIN32}\libusb-1.0.dll"
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\Orvane.lnk" "$INSTDIR\OrvanePanel.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\OrvanePanel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section /o "$(NameDevelop)" SecDevelop
  SetOutPath "$INSTDIR\sdk"
  File "${WIN64}\OrvaneLink.h"
  SetOutPath "$INSTDIR\sdk\win64"
  File "${WIN64}\OrvaneLink.def"
  File "${WIN64}\OrvaneLink.lib"
  SetOutPath "$INSTDIR\sdk\win32"
  File "${WIN32}\OrvaneLink.def"
  File "${WIN32}\OrvaneLink.lib"
  SetOutPath "$INSTDIR"
SectionEnd

Section /o "$(NameDriver)" SecDriver
  MessageBox MB_OKCANCEL|MB_ICONINFORMATION "$(DescDriver)" /SD IDOK IDOK install
  Return
  install:
  DetailPrint "pnputil /add-driver orvane-winusb.inf /install"
  nsExec::ExecToLog '"$SYSDIR\pnputil.exe" /add-driver "$INSTDIR\orvane-winusb.inf" /install'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION "$(DriverFailed)" /SD IDOK
  ${EndIf}
SectionEnd

; The size the Uninstall key shows, in KiB, of what was chosen.
Section "-size"
  SectionGetSize ${SecProgram} $1
  ${If} ${SectionIsSelected} ${SecDevelop}
    SectionGetSize ${SecDevelop} $2
    IntOp $1 $1 + $2
  ${EndIf}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "$(DescProgram)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDevelop} "$(DescDevelop)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDriver} "$(DescDriver)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro MUI_UNGETLANGUAGE
FunctionEnd

; Only what the installer put there, by name; a folder goes only when empty.
Section "Uninstall"
  Delete "$SMPROGRAMS\Orvane.lnk"
  Delete "$INSTDIR\OrvanePanel.exe"
  Delete "$INSTDIR\orvane.exe"
  Delete "$INSTDIR\OrvaneLink.dll"
  Delete "$INSTDIR\libusb-1.0.dll"
  Delete "$INSTDIR\orvane-winusb.inf"
  Delete "$INSTDIR\README-Windows.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\COPYING-libusb.txt"
  Delete "$INSTDIR\win32\OrvaneLink.dll"
  Delete "$INSTDIR\win32\libusb-1.0.dll"
  RMDir "$INSTDIR\win32"
  Delete "$INSTDIR\sdk\OrvaneLink.h"
  Delete "$INSTDIR\sdk\win64\OrvaneLink.def"
  Delete "$INSTDIR\sdk\win64\OrvaneLink.lib"
  Delete "$INSTDIR\sdk\win32\OrvaneLink.def"
  Delete "$INSTDIR\sdk\win32\OrvaneLink.lib"
  RMDir "$INSTDIR\sdk\win64"
  RMDir "$INSTDIR\sdk\win32"
  RMDir "$INSTDIR\sdk"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
