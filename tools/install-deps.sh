#!/usr/bin/env bash
# Installs the Debian packages the build needs, once: packages already
# present are skipped.  With --test it also installs what `make check` needs
# (the test programs' libraries, the checkers and oracles the tests run, and
# clang for CI's second build); with --bench, what `make bench` compares
# against.  Before installing, it asks apt what the install would bring in
# and refuses to go on if that includes anything on the deny list in
# tools/denied-packages.sha256 (kept as hashes of package names, so that the
# list names no product).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
with_test=0
with_bench=0
for arg in "$@"; do
  case "$arg" in
    --test) with_test=1 ;;
    --bench) with_bench=1 ;;
    *) echo "usage: $0 [--test] [--bench]" >&2; exit 2 ;;
  esac
done

# The release build: compilers, the libraries the programs link, and the
# font files packed into the resident fonts (tools/resident_fonts.txt).
packages=(
  build-essential cmake ninja-build ccache pkg-config
  zlib1g-dev libpng-dev libjpeg62-turbo-dev libtiff-dev liblcms2-dev
  libx11-dev libxext-dev libxt-dev libsm-dev libice-dev
  fonts-liberation fonts-liberation2 fonts-dejavu-core
  python3-fonttools      # its glyph-name list becomes a procedure set of ps2write
)
if [ $with_test -eq 1 ]; then
  packages+=(
    libgtest-dev libgmock-dev
    libfreetype-dev        # the font tests' oracle
    xvfb                   # the X11 tests' virtual display
    x11-apps               # xwd, which the X11 device test reads a window with
    pngcheck netpbm        # PNG and PNM output checkers
    hp2xx                  # the HP-GL/2 tests' plotting oracle
    python3 hershey-fonts-data  # checks that generated tables are current
    locales                # a comma-decimal locale for the number-format tests
    libtiff-tools          # tiffinfo and tiffcmp, for the TIFF output devices' tests
    libjpeg-turbo-progs    # djpeg, for the JPEG output devices' tests
    qpdf poppler-utils     # qpdf --check and pdftoppm, for the PDF output device's tests
    libxml2-utils          # xmllint, which checks the PDF writer's XMP packet
    clang lld              # CI's second compiler; lld links the test programs faster
    libcairo2-dev          # cairo, the PCL XL shape test's independent rasteriser
  )
fi
if [ $with_bench -eq 1 ]; then
  packages+=(
    libbenchmark-dev libcairo2-dev libpixman-1-dev libfreetype-dev
    netpbm poppler-utils hp2xx   # the peers some benchmarks time
    groff                  # writes the PCL and PDF of the document pages_bench prints
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A locale whose decimal separator is a comma, for the tests that check
# number formatting does not follow the process locale.
ensure_comma_locale() {
  if [ $with_test -eq 1 ] && command -v localedef >/dev/null && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || true
  fi
}
if [ ${#missing[@]} -eq 0 ]; then
  ensure_comma_locale
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq

# Dry run first: every package apt would unpack is checked against the deny list.
plan="$($SUDO apt-get install -s --no-install-recommends "${missing[@]}" | awk '/^Inst /{print $2}')"
denied="$here/denied-packages.sha256"
bad=""
for p in $plan; do
  h="$(printf '%s' "$p" | sha256sum | cut -c1-16)"
  if grep -qx "$h" "$denied"; then bad="$bad $p"; fi
done
if [ -n "$bad" ]; then
  echo "install-deps: refusing: the install would bring in denied packages:$bad" >&2
  exit 1
fi

$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
ensure_comma_locale
