#!/usr/bin/env bash
# Installs the Debian packages the tree builds and tests with (Debian 12 "bookworm"), and
# makes the decimal-comma locale de_DE.UTF-8 that the locale tests need (they fail without it).
# Idempotent: when every package and the locale are already present it only checks and returns.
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

# The locale is compiled into the system's locale archive, which "locale -a" lists (as
# de_DE.utf8).
have_locale() { locale -a 2>/dev/null | grep -ix 'de_DE\.utf-\?8' >/dev/null; }
need_locale=0
have_locale || need_locale=1

if ((${#missing[@]})) || ((need_locale)); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "bootstrap: missing packages: ${missing[*]:-none}; locale de_DE.UTF-8 missing: $((need_locale))" >&2
      echo "bootstrap: not root and sudo is not installed; as root, run:" >&2
      ((${#missing[@]})) &&
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      echo "  localedef -i de_DE -f UTF-8 de_DE.UTF-8" >&2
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
  if ! have_locale; then
    echo "bootstrap: making the locale de_DE.UTF-8"
    "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
    have_locale || { echo "bootstrap: the locale de_DE.UTF-8 could not be made" >&2; exit 1; }
  fi
fi
