; The same job done with NSIS: read the game's folder from the registry and
; write the payload over the script there, silently. The game's facts come
; from game.txt through bench/bench.py: the key and value, and the
; script's folder (\maps) and name in the game's folder.
;   makensis -DPAYLOAD=<file> -DOUTFILE=<exe> -DGAME_KEY=<key> -DGAME_VALUE=<value>
;            -DSCRIPT_FOLDER=<\folder> -DSCRIPT_NAME=<name> patch.nsi
Unicode true
Name "VELDOR subway.scr patch"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
SilentInstall silent

Section
  ReadRegStr $0 HKLM "${GAME_KEY}" "${GAME_VALUE}"
  StrCmp $0 "" 0 +3
    MessageBox MB_OK "VELDOR is not installed" /SD IDOK
    Quit
  SetOutPath "$0${SCRIPT_FOLDER}"
  File "/oname=${SCRIPT_NAME}" "${PAYLOAD}"
SectionEnd
