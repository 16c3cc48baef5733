#!/usr/bin/env bash
# Installs what the build needs from Debian's packages (only when something is
# missing), then configures and builds one preset (default: "default"), or
# only the named targets of it; -DNAME=VALUE arguments go to the configure step.
# Usage: tools/setup.sh [preset [-DNAME=VALUE ...] [target ...]]
set -euo pipefail
cd "$(dirname "$0")/.."
# The presets CMakePresets.json names (read without cmake, which may not be installed yet).
presets="$(sed -n 's/.*"name": *"\([^"]*\)".*/\1/p' CMakePresets.json | awk '!seen[$0]++' | paste -sd, - | sed 's/,/, /g')"
case "${1:-}" in
  -h|--help)
    echo "usage: tools/setup.sh [PRESET [-DNAME=VALUE ...] [TARGET ...]]"
    echo "  Installs what the build needs from Debian's packages (only what is missing), then"
    echo "  configures and builds PRESET (default: default; presets: ${presets}),"
    echo "  or only the named targets of it. -DNAME=VALUE sets a cache variable over the"
    echo "  preset's (e.g. -DFP_BENCH=ON builds the benchmarks of a preset that leaves them out)."
    exit 0 ;;
esac
preset="${1:-default}"
shift || true
if ! printf '%s\n' "${presets//, /$'\n'}" | grep -qx -- "${preset}"; then
  echo "setup.sh: preset ${preset} is not allowed: one of ${presets}; see tools/setup.sh --help" >&2
  exit 2
fi

packages=(cmake ninja-build g++ clang libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev
          python3 python3-numpy python3-matplotlib
          libsvm-dev libsvm-tools python3-libsvm
          openssl file binutils openjdk-17-jdk-headless)
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
case "$preset" in
  aarch64*)
    # The cross compiler, qemu-user to run what it builds, and the arm64
    # builds of the libraries the targets link (Debian's multiarch packages).
    packages+=(g++-aarch64-linux-gnu qemu-user
               libssl-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
               libbenchmark-dev:arm64 libsvm-dev:arm64)
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      echo "adding the arm64 architecture to dpkg"
      $sudo_cmd dpkg --add-architecture arm64
    fi ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  # Another apt run may hold the package lock: wait for it rather than fail.
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
    "${missing[@]}"
fi

cache=()
targets=()
for arg in "$@"; do
  case "$arg" in
    -D*) cache+=("$arg") ;;
    *) targets+=("$arg") ;;
  esac
done
cmake --preset "$preset" "${cache[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build --preset "$preset" --target "${targets[@]}"
else
  cmake --build --preset "$preset"
fi
