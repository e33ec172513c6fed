#!/usr/bin/env bash
# Installs what is missing, builds, then runs the development Store with the
# example lambdas and the service against it. Ctrl-C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
bin=${VARNOK_BUILD_DIR:-$root/build}/bin
data_dir=${VARNOK_STORE_DATA:-$root/build/dev-store-data}
store_port=${STORE_PORT:-3001}
mkdir -p "$data_dir"

"$bin/varnok-dev-store" --lambdas "$root/examples/lambdas" --data "$data_dir" --port "$store_port" &
store_pid=$!
trap 'kill $store_pid 2>/dev/null || true' EXIT

# The service connects once at start-up, so wait until the Store listens.
for _ in $(seq 1 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$store_port") 2>/dev/null; then break; fi
  sleep 0.1
done

STORE_URL=${STORE_URL:-http://127.0.0.1:$store_port} PORT=${PORT:-3002} \
  "$bin/varnok-lambda-server" "$@"
