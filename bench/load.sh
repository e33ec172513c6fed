#!/usr/bin/env bash
# Capacity of one service process: starts the development Store and the service on free
# ports, drives RunLambda with h2load for the example lambdas, and prints calls/s, latency
# p50/p99, CPU time per call (and so calls/s per core) and the service's peak RSS.
# Usage: bench/load.sh [-n CALLS] [-c CONNECTIONS] [-m STREAMS] [LAMBDA...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${VARNOK_BUILD_DIR:-$root/build}/bin
calls=20000 connections=4 streams=16
while getopts "n:c:m:" option; do
  case $option in
    n) calls=$OPTARG ;;
    c) connections=$OPTARG ;;
    m) streams=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
lambdas=("$@")
((${#lambdas[@]})) || lambdas=(hello checksum describe wasm_add render_config store_text)

declare -A events=(
  [hello]='{"name":"Ada"}'
  [checksum]='{"frames":["123456789","hello"]}'
  [describe]='{"list":[1,2],"nested":{"ok":true}}'
  [wasm_add]='{"a":2,"b":40}'
  [render_config]='{"filename":"web.yaml","template":"name: {{ .name | quote }}\nreplicas: {{ .replicas }}\n","values":{"name":"web","replicas":3}}'
  [store_text]='{"filename":"notes.txt","text":"hello\n"}'
)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/processes.sh"

mkdir -p "$work/data"
"$bin/varnok-dev-store" --lambdas "$root/examples/lambdas" --data "$work/data" --port 0 \
  2>"$work/store.log" &
pids+=($!)
store_port=$(listening_port $!)
STORE_URL=http://127.0.0.1:$store_port PORT=0 "$bin/varnok-lambda-server" 2>"$work/service.log" &
service_pid=$!
pids+=($service_pid)
port=$(listening_port $service_pid)

clock_ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "date: $(date -u +%Y-%m-%dT%H:%MZ)"
printf '%-14s %10s %9s %9s %14s %14s %9s\n' lambda calls/s p50_ms p99_ms cpu_ms/call \
  calls/s/core rss_MiB
for lambda in "${lambdas[@]}"; do
  event=${events[$lambda]:-'{}'}
  "$bin/varnok-lambda-call" --server "127.0.0.1:$port" --timeout 10s "$lambda" "$event" \
    >/dev/null || { echo "$lambda fails once; not measured" >&2; continue; }
  python3 "$root/bench/grpc_frame.py" "$lambda" "$event" >"$work/$lambda.body"
  warnings_before=$(grep -c 'WARN\|ERROR' "$work/service.log" || true)
  ticks_before=$(cpu_ticks)
  command=(h2load -n "$calls" -c "$connections" -m "$streams" -t 1
    -H 'content-type: application/grpc' -H 'te: trailers' -d "$work/$lambda.body"
    --log-file "$work/$lambda.tsv"
    "http://127.0.0.1:$port/varnok.lambda.v1.Lambda/RunLambda")
  "${command[@]}" >"$work/$lambda.h2load"
  ticks_after=$(cpu_ticks)
  warnings_after=$(grep -c 'WARN\|ERROR' "$work/service.log" || true)
  if ((warnings_after != warnings_before)); then
    echo "$lambda: calls failed during the run:" >&2
    grep 'WARN\|ERROR' "$work/service.log" | tail -3 >&2
  fi
  rps=$(grep -o 'finished in [^,]*, [0-9.]* req/s' "$work/$lambda.h2load" | awk '{print $4}')
  ok=$(grep -o '[0-9]* 2xx' "$work/$lambda.h2load" | awk '{print $1}')
  ((ok == calls)) || echo "$lambda: only $ok of $calls calls answered 200" >&2
  read -r p50 p99 < <(awk '{print $3}' "$work/$lambda.tsv" | sort -n |
    awk '{v[NR]=$1} END {printf "%.2f %.2f\n", v[int(NR*0.50)]/1000, v[int(NR*0.99)]/1000}')
  cpu_ms=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$clock_ticks" -v n="$calls" \
    'BEGIN {printf "%.3f", t * 1000 / hz / n}')
  per_core=$(awk -v ms="$cpu_ms" 'BEGIN {printf "%.0f", (ms > 0) ? 1000 / ms : 0}')
  rss=$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$service_pid/status")
  printf '%-14s %10.0f %9s %9s %14s %14s %9s\n' "$lambda" "$rps" "$p50" "$p99" "$cpu_ms" \
    "$per_core" "$rss"
done
echo "command: ${command[*]/#$work/\$WORK}" | sed "s|$work|\$WORK|g; s|$port|\$PORT|g"
