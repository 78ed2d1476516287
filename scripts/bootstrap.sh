#!/usr/bin/env bash
# Installs the Debian packages the tree builds and tests with (Debian 12 "bookworm"), and
# makes the locales the locale tests need (they fail without them): de_DE.UTF-8, which writes
# numbers with a decimal comma, and tr_TR.UTF-8, whose "i" has no upper case "I".
# Idempotent: when every package and locale are already present it only checks and returns.
#   scripts/bootstrap.sh          what building, testing, the benchmarks and the demo need
#   scripts/bootstrap.sh --fuzz   also clang and its sanitizer runtime, for the fuzz targets
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache ca-certificates
  nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  libplist-dev libxml2-dev libsqlite3-dev libsqlitecpp-dev
  libsdbus-c++-dev
  openssl tzdata
  dbus python3-dbusmock
  locales tzdata
)

for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *)
      echo "bootstrap: unknown option '$arg' (known: --fuzz)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The locales are compiled into the system's locale archive, which "locale -a" lists (as
# de_DE.utf8).
locales=(de_DE tr_TR)
have_locale() { locale -a 2>/dev/null | grep -ix "$1\.utf-\?8" >/dev/null; }
need_locale=0
for l in "${locales[@]}"; do have_locale "$l" || need_locale=1; done

if ((${#missing[@]})) || ((need_locale)); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "bootstrap: missing packages: ${missing[*]:-none}; a locale missing: $((need_locale))" >&2
      echo "bootstrap: not root and sudo is not installed; as root, run:" >&2
      ((${#missing[@]})) &&
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      for l in "${locales[@]}"; do echo "  localedef -i $l -f UTF-8 $l.UTF-8" >&2; done
      exit 1
    fi
    sudo_cmd=(sudo)
  fi
  if ((${#missing[@]})); then
    echo "bootstrap: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  for l in "${locales[@]}"; do
    if ! have_locale "$l"; then
      echo "bootstrap: making the locale $l.UTF-8"
      "${sudo_cmd[@]}" localedef -i "$l" -f UTF-8 "$l.UTF-8"
      have_locale "$l" || { echo "bootstrap: the locale $l.UTF-8 could not be made" >&2; exit 1; }
    fi
  done
fi
