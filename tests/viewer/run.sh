#!/bin/bash
# The viewer's browser tests: the page installed from BUILD_DIR (the
# component viewer) into WORKDIR/prefix, puppeteer-core (the version pinned
# in package-lock.json) into WORKDIR, then browser_test.mjs run there on the
# installed page with headless Chromium.
# Usage: run.sh CMAKE BUILD_DIR QTD WORKDIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmake="$1" build="$2" qtd="$3" work="$4"
chromium="${QTD_CHROMIUM:-/usr/bin/chromium}"
missing=()
[ -x "$chromium" ] || missing+=(chromium)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "viewer browser tests: ${missing[*]} missing (Debian: apt-get install ${missing[*]}; tests/install-deps.sh installs them)" >&2
  exit 1
fi
mkdir -p "$work"
rm -rf "$work/prefix"
"$cmake" --install "$build" --component viewer --prefix "$work/prefix" >/dev/null
page="$work/prefix/share/qtd/qtd-viewer.html"
cp "$here/package.json" "$here/package-lock.json" "$here/browser_test.mjs" "$work/"
if ! cmp -s "$work/package-lock.json" "$work/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$work/package-lock.json" "$work/node_modules/.installed-lock.json"
fi
exec node "$work/browser_test.mjs" "$page" "$qtd" "$work" "$chromium"
