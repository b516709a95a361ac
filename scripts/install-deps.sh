#!/usr/bin/env bash
# Installs the Debian packages one command of the Makefile needs:
#   scripts/install-deps.sh run    the optimised programs (`make run`)
#   scripts/install-deps.sh test   the sanitizer build and every test (`make test`)
#   scripts/install-deps.sh fuzz   the libFuzzer targets (`make fuzz`)
# Cheap when everything is present: it asks dpkg first and calls apt-get only
# for what is missing.
set -euo pipefail

need="${1:-test}"

# What building the programs takes, and the sqlite3 shell the gateway runs
# to rebuild a damaged message-id database.
run_packages=(cmake ninja-build g++ pkg-config libmd-dev libsqlite3-dev sqlite3 libssl-dev)
# ImageMagick's identify and convert size and convert the images of MMS and
# picture messages (core/mms/outside_programs.h).
run_packages+=(imagemagick)
# SoX and its AMR-NB format: the relay converts handsets' sounds between
# WAV and AMR when it adapts a message and when it mails one.
run_packages+=(sox libsox-fmt-all)
# GoogleTest; libFuzzer's FuzzedDataProvider.h for the corpus tests; the
# independent peers the tests ask (python3, curl, tshark's SMPP dissector, node's npm below); strace
# for the tests that watch system calls.
test_packages=(libgtest-dev libgmock-dev libclang-rt-14-dev python3 curl strace tshark)
fuzz_packages=(clang libclang-rt-14-dev)
# clang-format: make test checks every source is laid out as .clang-format says.
test_packages+=(clang-format)
# The openssl command makes the TLS tests' certificates.
test_packages+=(openssl)
# Kannel's bearerbox and smsbox: a second independent SMPP client of the
# gateway's SMPP server.
test_packages+=(kannel)
# wrk: an ordinary HTTP load client for the side-by-side bench (with
# tools/wrk_numbered.lua), beside node's http module and the bench's own.
test_packages+=(wrk)
# tinyproxy: an independent HTTP proxy (plain requests and CONNECT tunnels)
# for the HTTP link's tests, run on loopback with the test's own settings.
test_packages+=(tinyproxy)
# Kannel's test tools: decode_emimsg checks the UCP frames the library
# writes; test_cimd2 is an independent CIMD2 SMSC (it starts no service of
# its own; the kannel service it pulls in is stopped below).
test_packages+=(kannel-extras)
# python3-gammu (for Debian's /usr/bin/python3): an independent reader and
# writer of SMS PDUs for the modem tests.
test_packages+=(python3-gammu)
# python3-phonenumbers (libphonenumber, for /usr/bin/python3) reads the
# international forms the relay gives dialled numbers.
test_packages+=(python3-phonenumbers)
# The relay's mail side is read by independent mail programs: swaks and
# python3's smtplib send to its SMTP server, python3-aiosmtpd receives what
# its outbound mail queue sends, and dnsmasq (its dnsmasq-base binary, no
# service) answers its MX queries on loopback.
test_packages+=(swaks python3-aiosmtpd dnsmasq-base)
# python3-zeep: an independent SOAP client that posts MM7 requests to the
# relay from a WSDL and reads its answers.
test_packages+=(python3-zeep)
# libwbxml's wbxml2xml and xml2wbxml: an independent WBXML decoder and
# compiler for the WBXML compilers' tests.
test_packages+=(libwbxml2-utils)
# xmllint (libxml2-utils) reads back the XML documents the gateway answers
# with; libxml2-dev is the oracle the OTA form writers' fuzz target links.
test_packages+=(libxml2-utils libxml2-dev)
fuzz_packages+=(libxml2-dev)
# socat joins two pseudo-terminals into a null-modem cable for the modem
# device tests, and puts the scripted AT modem behind a TCP port as a
# terminal server for the IP-modem tests.
test_packages+=(socat)
# A headless browser drives the administration pages.
test_packages+=(chromium-headless-shell)
# Qt 6 Widgets for the configuration program tolva (not in the release
# build); Xvfb and xauth (xvfb-run) to look at it without a desktop.
test_packages+=(qt6-base-dev xvfb xauth)
# midicsv lists the note events of the MIDI files Harrow writes.
test_packages+=(midicsv)
# timidity renders those files to sound, with freepats as its instruments
# (sox, in the run list, measures the length of the rendered sound).
test_packages+=(timidity freepats)
# netpbm: pbmtonokia checks the picture messages, ppmtobmp makes their test images.
test_packages+=(netpbm)

case "$need" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  fuzz) packages=("${run_packages[@]}" "${fuzz_packages[@]}") ;;
  *)
    echo "usage: $0 run|test|fuzz" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from another packaging that carries its own npm.
if [ "$need" = test ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The kannel package starts a system bearerbox that holds Kannel's default
# ports (13000, 13001 ...).  The tests start their own boxes with their own
# configuration and ports, so the system service is stopped and kept off.
if [[ " ${missing[*]-} " == *" kannel "* || " ${missing[*]-} " == *" kannel-extras "* ]]; then
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now kannel >/dev/null 2>&1 || true
  fi
  if [ -x /etc/init.d/kannel ]; then
    $sudo /etc/init.d/kannel stop >/dev/null 2>&1 || true
    $sudo update-rc.d kannel disable >/dev/null 2>&1 || true
  fi
fi

# The tinyproxy package starts a system proxy on port 8888; the tests run
# their own, so the service is stopped and kept off.
if [[ " ${missing[*]-} " == *" tinyproxy "* ]]; then
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now tinyproxy >/dev/null 2>&1 || true
  fi
  if [ -x /etc/init.d/tinyproxy ]; then
    $sudo /etc/init.d/tinyproxy stop >/dev/null 2>&1 || true
    $sudo update-rc.d tinyproxy disable >/dev/null 2>&1 || true
  fi
fi

# Independent peers the tests talk to, from the npm registry (kept inside the
# checkout, never global).  npm's own errors are shown; without the peers
# their tests are skipped, and under CI (CI=true) they fail.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$need" = test ] && [ -f "$here/tools/peers/package.json" ] &&
   { [ ! -d "$here/tools/peers/node_modules" ] ||
     [ "$here/tools/peers/package-lock.json" -nt "$here/tools/peers/node_modules/.package-lock.json" ]; }; then
  if ! (cd "$here/tools/peers" && npm install --no-audit --no-fund); then
    echo "install-deps: npm peers not installed; the tests that need them are skipped" >&2
    case "${CI:-}" in
      true | TRUE | True | 1) exit 1 ;;
    esac
  fi
fi
exit 0
