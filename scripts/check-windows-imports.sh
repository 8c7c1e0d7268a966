#!/usr/bin/env bash
# Fails unless every DLL the given .exe imports is one that Windows itself
# ships: no C++ runtime, thread library or third-party DLL may be needed.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
exe="$1"
allowed='^(kernel32|ws2_32|mswsock|advapi32|user32|crypt32|bcrypt|msvcrt|ntdll|iphlpapi|shell32|ole32|gdi32|api-ms-win-[a-z0-9-]+)\.dll$'
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
[ "${#dlls[@]}" -gt 0 ] || die "no import table in $exe"
status=0
for dll in "${dlls[@]}"; do
  if [[ "$dll" =~ $allowed ]]; then
    echo "import ok: $dll"
  else
    note "import not shipped with Windows: $dll"
    status=1
  fi
done
exit "$status"
