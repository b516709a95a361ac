#!/usr/bin/env bash
# Installs every Debian package the build, the tests and `make run` need.
# Cheap when everything is present: it asks dpkg first and calls apt-get only
# for what is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev
  libmd-dev libsqlite3-dev sqlite3 libssl-dev
  python3 curl strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from another packaging that carries its own npm.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Independent peers the tests talk to, from the npm registry (kept inside the
# checkout, never global).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tools/peers/package.json" ] && [ ! -d "$here/tools/peers/node_modules" ]; then
  (cd "$here/tools/peers" && npm install --silent --no-audit --no-fund >/dev/null 2>&1) || \
    echo "install-deps: npm peers not installed; tests that need them are skipped"
fi
exit 0
