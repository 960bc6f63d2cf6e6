#!/usr/bin/env bash
# Installs what the service, its tests and its benchmark need, from Debian's
# packages only. Runs as root, or through sudo.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  libcpp-httplib-dev nlohmann-json3-dev libstb-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libbrotli-dev
  clang libclang-rt-14-dev
  curl wrk python3
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
