; The same job done with NSIS: read the game's folder from the registry and
; write the payload over maps\subway.scr there, silently.
;   makensis -DPAYLOAD=<file> -DOUTFILE=<exe> patch.nsi
Unicode true
Name "VELDOR subway.scr patch"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
SilentInstall silent

Section
  ReadRegStr $0 HKLM "Software\Zarvek INC." "VELDORDIR"
  StrCmp $0 "" 0 +3
    MessageBox MB_OK "VELDOR is not installed" /SD IDOK
    Quit
  SetOutPath "$0\maps"
  File "/oname=subway.scr" "${PAYLOAD}"
SectionEnd
