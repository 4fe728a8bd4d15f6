#!/bin/bash
# The viewer's browser tests: the page installed from BUILD_DIR (the
# component viewer) into WORKDIR/prefix, then browser_test.mjs run on the
# installed page with headless Chromium, driven through cdp.mjs.
# Usage: run.sh CMAKE BUILD_DIR QTD WORKDIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmake="$1" build="$2" qtd="$3" work="$4"
chromium="${QTD_CHROMIUM:-/usr/bin/chromium}"
missing=()
[ -x "$chromium" ] || missing+=(chromium)
command -v node >/dev/null || missing+=(nodejs)
if [ ${#missing[@]} -gt 0 ]; then
  echo "viewer browser tests: ${missing[*]} missing (Debian: apt-get install ${missing[*]}; scripts/install-deps.sh tests installs them)" >&2
  exit 1
fi
mkdir -p "$work"
rm -rf "$work/prefix"
"$cmake" --install "$build" --component viewer --prefix "$work/prefix" >/dev/null
page="$work/prefix/share/qtd/qtd-viewer.html"
exec node "$here/browser_test.mjs" "$page" "$qtd" "$work" "$chromium"
