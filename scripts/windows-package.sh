#!/usr/bin/env bash
# What a publisher ships on Windows: builds Updater.exe with the publisher's public key and
# addresses, installs it into a folder with the DLLs it needs beside it and nothing else, and
# zips that folder. The build links the C and C++ runtimes statically, so in practice the folder
# holds Updater.exe alone; any DLL it imports that is not part of Windows is copied from the MinGW
# sysroot, and one that cannot be found fails the package.
#
#   scripts/windows-package.sh --key publisher.pub \
#       --info-url http://updates.example.com/webupdate.htm \
#       --download-url https://www.example.com/download.php [--build DIR] [--out DIR]
#
# Default folder: out/windows-package/Korvanta-Updater, zip beside it (Korvanta-Updater.zip).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

key_file= info_url= download_url=
build=$root/build-windows-package
out=$root/out/windows-package
usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --key) key_file=$2; shift 2 ;;
    --info-url) info_url=$2; shift 2 ;;
    --download-url) download_url=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (try --help)" >&2; exit 2 ;;
  esac
done
if [ -z "$info_url" ] || [ -z "$download_url" ]; then
  echo "windows-package: --info-url and --download-url are required (try --help)" >&2
  exit 2
fi
key=
if [ -n "$key_file" ]; then
  key=$(tr -d '[:space:]' <"$key_file")
else
  echo "windows-package: no --key: this Updater installs unsigned updates" >&2
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKORVANTA_BUILD_TESTS=OFF "${launcher[@]}" \
  -DKORVANTA_PUBLIC_KEY="$key" -DKORVANTA_INFO_URL="$info_url" -DKORVANTA_DOWNLOAD_URL="$download_url" >/dev/null
cmake --build "$build" --target Updater

folder=$out/Korvanta-Updater
rm -rf "$folder" "$out/Korvanta-Updater.zip"
mkdir -p "$out"
cmake --install "$build" --prefix "$folder" --strip >/dev/null

# The DLLs that every Windows has; anything else an .exe or DLL of the folder imports must be in it.
is_system_dll() {
  case ${1,,} in
    kernel32.dll|user32.dll|gdi32.dll|shell32.dll|ole32.dll|oleaut32.dll|advapi32.dll|comctl32.dll|\
    comdlg32.dll|winhttp.dll|wininet.dll|ws2_32.dll|crypt32.dll|bcrypt.dll|secur32.dll|shlwapi.dll|\
    version.dll|msvcrt.dll|ntdll.dll|rpcrt4.dll|userenv.dll|api-ms-win-*.dll|ucrtbase.dll) return 0 ;;
  esac
  return 1
}
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
sysroot_dirs=(/usr/x86_64-w64-mingw32/bin /usr/x86_64-w64-mingw32/lib /usr/lib/gcc/x86_64-w64-mingw32/*-posix)

pending=("$folder/Updater.exe")
while [ ${#pending[@]} -gt 0 ]; do
  module=${pending[0]}
  pending=("${pending[@]:1}")
  while IFS= read -r dll; do
    is_system_dll "$dll" && continue
    [ -e "$folder/$dll" ] && continue
    found=
    for dir in "${sysroot_dirs[@]}"; do
      [ -f "$dir/$dll" ] && { found=$dir/$dll; break; }
    done
    if [ -z "$found" ]; then
      echo "windows-package: $(basename "$module") needs $dll, which is neither a system DLL nor in the MinGW sysroot" >&2
      exit 1
    fi
    cp "$found" "$folder/$dll"
    pending+=("$folder/$dll")
  done < <(imports "$module")
done

# The program carries what it was asked to: a stale build folder would show here, not at a player's.
for value in "$info_url" "$download_url" $key; do
  grep -qaF -- "$value" "$folder/Updater.exe" || { echo "windows-package: Updater.exe lacks '$value'" >&2; exit 1; }
done
echo "imports of Updater.exe: $(imports "$folder/Updater.exe" | sort -f | tr '\n' ' ')"
(cd "$out" && rm -f Korvanta-Updater.zip && zip -q -r -X Korvanta-Updater.zip Korvanta-Updater)
echo "folder: $folder"
(cd "$folder" && find . -type f -printf '  %P  %s bytes\n' | sort)
echo "zip:    $out/Korvanta-Updater.zip"
