# shellcheck shell=bash
# The Windows Updater under Wine: a private Wine prefix that sends the Updater's HTTP through the
# demo server, and the stand-in client. Sourced by scripts/demo.sh --windows and the Windows
# end-to-end runs; functions are prefixed wine_.

# wine_prefix_start DIR: a fresh Wine prefix in DIR, exported as WINEPREFIX, made without a display
# (no window of Wine's own appears). Mono and Gecko are not installed (nothing here needs them)
# and Wine makes no menu entries or file associations on the desktop.
wine_prefix_start() {
  rm -rf "$1"
  mkdir -p "$1"
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  env -u DISPLAY wine wineboot --init >/dev/null 2>&1
  wineserver -w
}

# wine_set_proxy HOST:PORT: the user's Internet Options name HOST:PORT as the proxy for every
# address, as a player's "Use a proxy server" would; WinHTTP reads it from there.
wine_set_proxy() {
  local proxy=$1 reg
  reg=$(mktemp --suffix=.reg)
  # DefaultConnectionSettings: version 0x46, a counter, flags direct|proxy, then the proxy, the
  # bypass list and the configuration script, each as a length and its bytes.
  python3 - "$proxy" >"$reg" <<'PY'
import struct, sys
proxy = sys.argv[1].encode()
blob = struct.pack('<III', 0x46, 0, 3) + struct.pack('<I', len(proxy)) + proxy + struct.pack('<II', 0, 0)
print('Windows Registry Editor Version 5.00\n')
print(r'[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections]')
print('"DefaultConnectionSettings"=hex:' + ','.join('%02x' % b for b in blob))
PY
  env -u DISPLAY wine regedit /S "$reg" >/dev/null 2>&1
  wineserver -w
  rm -f "$reg"
}

# Ends every program of the prefix and its server; nothing to do when none runs.
wine_prefix_stop() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
}
