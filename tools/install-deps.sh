#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, once: packages
# already present are skipped.  Before installing, it asks apt what the
# install would bring in and refuses to go on if that includes anything on
# the deny list in tools/denied-packages.sha256 (kept as hashes of package
# names, so that the list names no product).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libpng-dev libjpeg62-turbo-dev libtiff-dev liblcms2-dev
  libx11-dev libxext-dev libxt-dev libsm-dev libice-dev
  xvfb x11-utils pngcheck libtiff-tools libjpeg-turbo-progs netpbm qpdf poppler-utils hp2xx
  fonts-liberation fonts-liberation2 fonts-dejavu-core
  libfreetype-dev
  libcairo2-dev libpixman-1-dev python3 locales
  hershey-fonts-data
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A locale whose decimal separator is a comma, for the tests that check
# number formatting does not follow the process locale.
ensure_comma_locale() {
  if command -v localedef >/dev/null && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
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
