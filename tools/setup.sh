#!/usr/bin/env bash
# Installs what the build needs from Debian's packages (only when something is
# missing), then configures and builds one preset (default: "default").
# Usage: tools/setup.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
# The presets CMakePresets.json names (read without cmake, which may not be installed yet).
presets="$(sed -n 's/.*"name": *"\([^"]*\)".*/\1/p' CMakePresets.json | awk '!seen[$0]++' | paste -sd, - | sed 's/,/, /g')"
case "${1:-}" in
  -h|--help)
    echo "usage: tools/setup.sh [PRESET]"
    echo "  Installs what the build needs from Debian's packages (only what is missing), then"
    echo "  configures and builds PRESET (default: default; presets: ${presets})."
    exit 0 ;;
esac
preset="${1:-default}"
if ! printf '%s\n' "${presets//, /$'\n'}" | grep -qx -- "${preset}"; then
  echo "setup.sh: preset ${preset} is not allowed: one of ${presets}; see tools/setup.sh --help" >&2
  exit 2
fi

packages=(cmake ninja-build g++ clang libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev
          python3 python3-numpy python3-matplotlib
          libsvm-dev libsvm-tools python3-libsvm
          openssl file binutils openjdk-17-jdk-headless)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
