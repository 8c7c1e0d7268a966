#!/usr/bin/env bash
# Fails unless every DLL the given .exe imports is one that Windows itself
# ships: no C++ runtime, thread library or third-party DLL may be needed.
set -euo pipefail
exe="$1"
allowed='^(kernel32|ws2_32|mswsock|advapi32|user32|crypt32|bcrypt|msvcrt|ntdll|iphlpapi|shell32|ole32|gdi32|api-ms-win-[a-z0-9-]+)\.dll$'
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
if [ "${#dlls[@]}" -eq 0 ]; then
  echo "check-windows-imports: no import table in $exe" >&2
  exit 1
fi
status=0
for dll in "${dlls[@]}"; do
  if [[ "$dll" =~ $allowed ]]; then
    echo "import ok: $dll"
  else
    echo "import not shipped with Windows: $dll" >&2
    status=1
  fi
done
exit "$status"
