#!/usr/bin/env bash
# Waits that park: starts the development Store and the service on free loopback ports, a
# loopback HTTP upstream that answers after 1 s, and measures
#   - 100 concurrent calls of examples/lambdas/http_get.lua against it (LuaSocket's socket.http);
#   - 100 concurrent calls that each run os.execute("sleep 1");
#   - the time from a call's deadline to its answer while its handler is parked in a socket
#     receive, and whether any process a stopped call started is left 2 s after it ended.
# With every wait parked the first two take about 1 s whatever the number of cores; with
# waits that hold a worker they take about 100 / cores seconds.
# Usage: bench/parked_waits.sh [-n CALLS]
# VARNOK_SERVICE names another service binary to measure (the tools stay this build's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${VARNOK_BUILD_DIR:-$root/build}/bin
calls=100
service=${VARNOK_SERVICE:-$bin/varnok-lambda-server}
while getopts "n:" option; do
  case $option in
    n) calls=$OPTARG ;;
    *) exit 2 ;;
  esac
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/bench/processes.sh"

mkdir -p "$work/lambdas" "$work/data"
cp "$root/examples/lambdas/http_get.lua" "$work/lambdas/"
cp "$root/bench/parked_waits/"*.lua "$work/lambdas/"

python3 "$root/bench/parked_waits/slow_upstream.py" 1.0 >"$work/upstream.port" &
pids+=($!)
for _ in $(seq 1 100); do [[ -s $work/upstream.port ]] && break; sleep 0.05; done
upstream_port=$(cat "$work/upstream.port")

"$bin/varnok-dev-store" --lambdas "$work/lambdas" --data "$work/data" --port 0 \
  2>"$work/store.log" &
pids+=($!)
store_port=$(listening_port $!)
STORE_URL=http://127.0.0.1:$store_port PORT=0 LAMBDA_TIMEOUT=200ms \
  "$service" 2>"$work/service.log" &
service_pid=$!
pids+=($service_pid)
port=$(listening_port $service_pid)
# A second service without a time limit, whose calls stay parked for the memory figure.
STORE_URL=http://127.0.0.1:$store_port PORT=0 "$service" 2>"$work/patient.log" &
patient_pid=$!
pids+=($patient_pid)
patient_port=$(listening_port $patient_pid)

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "date: $(date -u +%Y-%m-%dT%H:%MZ)"

# $1 lambda, $2 event: all calls at once on one connection to the service without a time
# limit; prints the seconds they took together, and fails when one did not succeed.
concurrent() {
  local lambda=$1 event=$2
  "$bin/varnok-lambda-call" --server "127.0.0.1:$patient_port" --timeout 30s "$lambda" "$event" \
    >/dev/null || { echo "$lambda fails once; not measured" >&2; return; }
  local failed_before
  failed_before=$(grep -c 'WARN\|ERROR' "$work/patient.log" || true)
  python3 "$root/bench/grpc_frame.py" "$lambda" "$event" >"$work/$lambda.body"
  local started ended
  started=$(date +%s.%N)
  h2load -n "$calls" -c 1 -m "$calls" -t 1 -H 'content-type: application/grpc' \
    -H 'te: trailers' -d "$work/$lambda.body" \
    "http://127.0.0.1:$patient_port/varnok.lambda.v1.Lambda/RunLambda" >"$work/$lambda.h2load"
  ended=$(date +%s.%N)
  local ok failed
  ok=$(grep -o '[0-9]* 2xx' "$work/$lambda.h2load" | awk '{print $1}')
  # h2load counts a gRPC error as HTTP 200: the service logs every failed call.
  failed=$(($(grep -c 'WARN\|ERROR' "$work/patient.log" || true) - failed_before))
  printf '%-20s %4d calls at once: %6.2f s in total, %d answered, %d failed\n' "$lambda" \
    "$calls" "$(awk -v a="$started" -v b="$ended" 'BEGIN {print b - a}')" "$ok" "$failed"
}

concurrent http_get "{\"url\":\"http://127.0.0.1:$upstream_port/\"}"
concurrent sleep_one_second '{}'

# The deadline during a parked receive: the service answers at LAMBDA_TIMEOUT (200 ms), and
# logs how long the stopped call ran (ran_ms, from its start on a worker to its end). Beside
# it, what the caller saw: the same call's elapsed time less a call that answers at once
# (the client's own start-up) and less the 200 ms.
elapsed_ms() {
  local started ended
  started=$(date +%s%N)
  "$bin/varnok-lambda-call" --server "127.0.0.1:$port" --timeout 10s "$@" >/dev/null 2>&1 || true
  ended=$(date +%s%N)
  echo $(((ended - started) / 1000000))
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
quick=() caller=()
for _ in $(seq 1 20); do
  quick+=("$(elapsed_ms answer_now '{}')")
  caller+=("$(elapsed_ms receive_forever "{\"port\":$upstream_port}")")
done
quick_ms=$(printf '%s\n' "${quick[@]}" | median)
ran=$(grep 'lambda_id=receive_forever' "$work/service.log" | grep -o 'ran_ms=[0-9]*' | cut -d= -f2)
printf 'parked receive at a 200 ms deadline: ran_ms p50 %s, max %s; caller beyond the deadline p50 %s ms (20 calls)\n' \
  "$(echo "$ran" | median)" "$(echo "$ran" | sort -n | tail -1)" \
  "$(($(printf '%s\n' "${caller[@]}" | median) - quick_ms - 200))"

# Processes of stopped calls: each starts a marked sleep and is stopped at its deadline.
marker="varnok-bench-$$"
for _ in $(seq 1 10); do
  "$bin/varnok-lambda-call" --server "127.0.0.1:$port" --timeout 10s spawn_and_hang \
    "{\"marker\":\"$marker\"}" >/dev/null 2>&1 &
done
wait_calls() { for job in $(jobs -p); do [[ " ${pids[*]} " == *" $job "* ]] || wait "$job" || true; done; }
wait_calls
sleep 2
left=$({ grep -lsa "VARNOK_BENCH_MARK=$marker" /proc/[0-9]*/environ || true; } | wc -l)
echo "processes of 10 stopped calls left 2 s after they ended: $left"

# Memory of a parked call: the patient service's RSS with $calls calls parked in a receive,
# against its RSS after as many quick calls (gRPC's and the allocator's buffers warmed up).
python3 "$root/bench/grpc_frame.py" receive_forever "{\"port\":$upstream_port}" >"$work/parked.body"
python3 "$root/bench/grpc_frame.py" http_get "{\"url\":\"http://127.0.0.1:$upstream_port/\"}" \
  >"$work/warm.body"
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$patient_pid/status"; }
h2load -n "$calls" -c 1 -m "$calls" -t 1 -H 'content-type: application/grpc' -H 'te: trailers' \
  -d "$work/warm.body" "http://127.0.0.1:$patient_port/varnok.lambda.v1.Lambda/RunLambda" \
  >/dev/null
idle=$(rss_kib)
h2load -n "$calls" -c 1 -m "$calls" -t 1 -H 'content-type: application/grpc' -H 'te: trailers' \
  -d "$work/parked.body" "http://127.0.0.1:$patient_port/varnok.lambda.v1.Lambda/RunLambda" \
  >/dev/null 2>&1 &
loader=$!
sleep 3
parked=$(rss_kib)
kill $loader 2>/dev/null || true
wait $loader 2>/dev/null || true
printf 'memory of a parked call (receive, fresh state): %d KiB (RSS %d MiB idle, %d MiB with %d parked)\n' \
  $(((parked - idle) / calls)) $((idle / 1024)) $((parked / 1024)) "$calls"
