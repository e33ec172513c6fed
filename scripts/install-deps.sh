#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the service need.
# Idempotent: packages already present are skipped, and apt is not touched when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format ca-certificates dpkg-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libluajit-5.1-dev lua-socket lua-socket-dev lua-inspect
  clang libclang-rt-14-dev llvm
  wabt rapidjson-dev libcli11-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  dpkg-dev file systemd python3-yaml nghttp2-client prometheus-cpp-dev
  haproxy  # bench/rolling_restart.sh
)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# The build compiles LuaJIT from Debian's source package (scripts/fetch-luajit.sh),
# which `apt-get source` finds only through deb-src entries. Without any, add
# them for the same archives and suites as the binary entries.
source_known() { apt-cache showsrc --only-source luajit 2>/dev/null | grep -q '^Package: luajit$'; }
if ! source_known; then
  if ! apt-get indextargets --format '$(IDENTIFIER)' | grep -qx Sources; then
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
      sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/varnok-deb-src.sources >/dev/null
    elif [[ -f /etc/apt/sources.list ]]; then
      sed -nE 's/^deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list |
        "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/varnok-deb-src.list >/dev/null
    fi
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  if ! source_known; then
    echo "install-deps.sh: the luajit source package is not reachable through any deb-src entry" >&2
    exit 1
  fi
fi
