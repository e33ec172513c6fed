#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the service need.
# Idempotent: packages already present are skipped, and apt is not touched when none is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format ca-certificates
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libluajit-5.1-dev lua-socket lua-socket-dev lua-inspect
  clang libclang-rt-14-dev
  wabt rapidjson-dev libcli11-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  dpkg-dev file systemd python3-yaml nghttp2-client prometheus-cpp-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
