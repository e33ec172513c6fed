#!/usr/bin/env bash
# Load and fault test of one service process on loopback: starts the development Store and the
# service on free ports, runs the chosen scenarios against them, prints one PASS/FAIL verdict
# line per scenario with its figures, and exits 1 when any fails. Every loop is bounded.
# Usage: bench/load_fault.sh [-n CALLS] [-o OUTAGE_SECONDS] [-h HANGUPS] [-l LOG_DIR] [SCENARIO...]
# (-l keeps the service's and the Store's log there)
# Scenarios (all by default): calls store concurrent hangup size garbage
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${VARNOK_BUILD_DIR:-$root/build}/bin
helper=$root/bench/load_fault.py
calls=1000000 outage=6 hangups=1000 log_dir=''
while getopts "n:o:h:l:" option; do
  case $option in
    n) calls=$OPTARG ;;
    o) outage=$OPTARG ;;
    h) hangups=$OPTARG ;;
    l) log_dir=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(calls store concurrent hangup size garbage)

# The most RSS may grow between the early and the late sample of a scenario.
readonly rss_growth_percent=5
readonly run_lambda_path=/varnok.lambda.v1.Lambda/RunLambda
readonly hello_event='{"name":"Ada"}'

work=$(mktemp -d)
store_pid='' service_pid='' background_pid=''
cleanup() {
  for pid in $background_pid $service_pid $store_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -z $log_dir ]] || { mkdir -p "$log_dir" && cp "$work"/*.log "$log_dir/"; }
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/processes.sh"

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
proc_status() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
rss_kib() { proc_status "$service_pid" VmRSS; }
threads() { proc_status "$service_pid" Threads; }
alive() { kill -0 "$service_pid" 2>/dev/null; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

failures=0
# verdict NAME PASS|FAIL FIGURES: the scenario's one line.
verdict() {
  printf '%s %-10s %s\n' "$2" "$1" "$3"
  [[ $2 == PASS ]] || failures=$((failures + 1))
}

# --- Processes --------------------------------------------------------------------------------

# The example lambdas plus `nap`, which sleeps for the event's `seconds` (socket.sleep).
mkdir -p "$work/lambdas" "$work/data"
cp "$root"/examples/lambdas/*.lua "$work/lambdas/"
cat >"$work/lambdas/nap.lua" <<'EOF'
-- Sleeps for event.seconds, so a caller can leave while the call runs.
local socket = require("socket")
return {
  handler = function(event, context)
    socket.sleep(event.seconds or 0.05)
    return { slept = event.seconds or 0.05 }
  end,
}
EOF

# start_store [PORT]: the development Store on PORT (a free one when not given).
start_store() {
  "$bin/varnok-dev-store" --lambdas "$work/lambdas" --data "$work/data" --port "${1:-0}" \
    2>>"$work/store.log" &
  store_pid=$!
  store_port=$(listening_port "$store_pid")
}

start_service() {
  # A service started again appends to the log, after what its predecessor left there.
  local earlier_lines=0
  [[ ! -e $work/service.log ]] || earlier_lines=$(wc -l <"$work/service.log")
  STORE_URL=http://127.0.0.1:$store_port PORT=0 METRICS_PORT=0 "$bin/varnok-lambda-server" \
    2>>"$work/service.log" &
  service_pid=$!
  local metrics_port=''
  for _ in $(seq 1 100); do
    metrics_port=$(tail -n +$((earlier_lines + 1)) "$work/service.log" |
      sed -n 's|.*Serving metrics on http://[^:]*:\([0-9]*\)/metrics.*|\1|p')
    [[ -n $metrics_port ]] && break
    sleep 0.1
  done
  [[ -n $metrics_port ]] || { echo "the service did not start:" >&2; cat "$work/service.log" >&2; exit 1; }
  metrics_url=http://127.0.0.1:$metrics_port/metrics
  port=$(listening_port "$service_pid" "$metrics_port")
}

# A scenario starts on a live service; one that a previous scenario killed is started again.
ensure_service() {
  alive && return
  [[ -n $service_pid ]] && echo "(the service had exited; starting it again)" >&2
  kill -0 "$store_pid" 2>/dev/null || start_store "${store_port:-0}"
  start_service
}

# --- Calls ------------------------------------------------------------------------------------

# call [varnok-lambda-call arguments...]: one call; sets call_status (its exit status),
# call_error (the first line of its error, "CODE: message") and call_ms (how long it took).
call() {
  local started
  started=$(now_ms)
  call_status=0
  timeout 10 "$bin/varnok-lambda-call" --server "127.0.0.1:$port" "$@" >/dev/null \
    2>"$work/call.err" || call_status=$?
  call_ms=$(($(now_ms) - started))
  call_error=$(head -1 "$work/call.err")
}
hello_ok() { call --timeout 5s hello "$hello_event" && ((call_status == 0)); }
noop_ok() { call --timeout 5s --noop && ((call_status == 0)); }

# raw_call BODY_FILE: one RunLambda call with nghttp; prints grpc-status, the bytes of the answer
# (its DATA frames) and grpc-message.
raw_call() {
  timeout 60 nghttp -v --null-out -d "$1" -H ':method: POST' -H 'content-type: application/grpc' \
    -H 'te: trailers' "http://127.0.0.1:$port$run_lambda_path" >"$work/nghttp.out" 2>&1 || true
  awk '/recv DATA frame/ {match($0, /length=[0-9]+/); bytes += substr($0, RSTART + 7, RLENGTH - 7)}
       / grpc-status: / {status = $NF}
       / grpc-message: / {sub(/.* grpc-message: /, ""); message = $0}
       END {print (status == "" ? "none" : status), bytes + 0, message}' "$work/nghttp.out"
}

# h2load_run CALLS CONNECTIONS STREAMS LAMBDA EVENT: drives RunLambda, bounded by a time limit
# of a minute plus a floor rate of 200 calls/s; prints h2load's succeeded count.
h2load_run() {
  local body=$work/$4.body
  python3 "$root/bench/grpc_frame.py" "$4" "$5" >"$body"
  timeout $((60 + $1 / 200)) h2load -n "$1" -c "$2" -m "$3" -t 1 -H 'content-type: application/grpc' \
    -H 'te: trailers' -d "$body" "http://127.0.0.1:$port$run_lambda_path" >"$work/h2load.out" || true
  grep -o '[0-9]* succeeded' "$work/h2load.out" | awk '{print $1}' | grep . || echo 0
}

# --- Metrics ----------------------------------------------------------------------------------

scrape() {
  python3 -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "$metrics_url"
}
# RunLambda answers so far by status code, one "CODE COUNT" a line.
answers() {
  scrape | sed -n 's/^varnok_lambda_calls_total{code="\([A-Z_]*\)"} \([0-9.e+]*\)$/\1 \2/p' |
    awk '{printf "%s %d\n", $1, $2}'
}
in_flight() { scrape | awk '$1 == "varnok_lambda_calls_in_flight" {printf "%d\n", $2}'; }
# answers_since BEFORE_FILE: the answers since that snapshot, non-zero codes only, "CODE=N ...".
answers_since() {
  answers | awk 'NR == FNR {before[$1] = $2; next}
                 $2 - before[$1] > 0 {printf "%s%s=%d", sep, $1, $2 - before[$1]; sep = " "}' "$1" -
}
count_of() { tr ' ' '\n' | awk -F= -v code="$1" '$1 == code {n = $2} END {print n + 0}'; }

# wait_idle SECONDS: until no call is in flight; fails when that does not happen in time.
wait_idle() {
  local deadline=$(($(now_ms) + $1 * 1000))
  while (($(now_ms) < deadline)); do
    (($(in_flight) == 0)) && return 0
    sleep 0.2
  done
  return 1
}

# --- Scenarios --------------------------------------------------------------------------------

# N calls of `hello` at 64 in flight (4 connections of 16 streams): every one answered OK, and
# RSS after all of them within a few percent of RSS after the first tenth.
scenario_calls() {
  local first=$((calls / 10)) started succeeded=0 rss_first rss_all outcome seconds curve=''
  answers >"$work/before"
  started=$(now_ms)
  # In tenths, so the RSS curve shows whether growth levels off or keeps going.
  for tenth in $(seq 1 10); do
    local part=$first
    ((tenth < 10)) || part=$((calls - 9 * first))
    succeeded=$((succeeded + $(h2load_run "$part" 4 16 hello "$hello_event")))
    alive || break
    curve+="${curve:+ }$(mib "$(rss_kib)")"
    ((tenth > 1)) || rss_first=$(rss_kib)
  done
  seconds=$(awk -v ms=$(($(now_ms) - started)) 'BEGIN {printf "%.0f", ms / 1000}')
  alive || { verdict calls FAIL "the service exited during the run"; return; }
  rss_all=$(rss_kib)
  outcome=$(answers_since "$work/before")
  local ok others
  ok=$(count_of OK <<<"$outcome")
  others=$(tr ' ' '\n' <<<"$outcome" | grep -vc '^OK=\|^$' || true)
  local figures="$ok/$calls OK (h2load: $succeeded succeeded), other answers: ${others}"
  [[ $outcome == "OK=$ok" ]] || figures+=" [$outcome]"
  figures+=", $seconds s ($((calls / (seconds > 0 ? seconds : 1))) calls/s), RSS $(mib "$rss_first") MiB after $first calls"
  figures+=" -> $(mib "$rss_all") MiB after all (each tenth: $curve)"
  if ((ok == calls && succeeded == calls)) && [[ $outcome == "OK=$ok" ]] &&
    ((rss_all * 100 <= rss_first * (100 + rss_growth_percent))); then
    verdict calls PASS "$figures"
  else
    verdict calls FAIL "$figures"
  fi
}

# The Store killed and started again on the same port while h2load keeps calling: Noop answers
# throughout, RunLambda fails fast with a clear status (UNAVAILABLE, or UNKNOWN "Service was not
# ready: ..." when the Store channel cannot connect), and the load's calls succeed again within
# 1 s of the return (the first OK answer counted). One call after another, each a process start
# and a call, also measures the return, more coarsely; it must succeed, but is not timed.
scenario_store() {
  local load_seconds=$((outage + 12)) noop_failed=0 hello_ok_during=0 probes=0 slowest_ms=0
  local codes='' outage_message='' returned recovered_ms=-1
  answers >"$work/before"
  python3 "$root/bench/grpc_frame.py" hello "$hello_event" >"$work/store_load.body"
  timeout $((load_seconds + 30)) h2load -D "$load_seconds" -c 2 -m 8 -t 1 \
    -H 'content-type: application/grpc' -H 'te: trailers' -d "$work/store_load.body" \
    "http://127.0.0.1:$port$run_lambda_path" >"$work/store_load.out" 2>&1 &
  background_pid=$!
  sleep 2
  kill -KILL "$store_pid"
  wait "$store_pid" 2>/dev/null || true
  local outage_ends=$(($(now_ms) + outage * 1000))
  for _ in $(seq 1 1000); do
    (($(now_ms) < outage_ends)) || break
    probes=$((probes + 1))
    noop_ok || noop_failed=$((noop_failed + 1))
    if hello_ok; then
      hello_ok_during=$((hello_ok_during + 1))
    else
      codes+=$'\n'${call_error%%:*}
      ((call_ms > slowest_ms)) && slowest_ms=$call_ms
      [[ -n $outage_message ]] || outage_message=$call_error
    fi
    sleep 0.2
  done
  # The load's first OK answer after the return, from the metrics (scraped every 10 ms).
  python3 "$helper" first-ok "$metrics_url" "$work/first_ok_ready" --seconds 40 \
    >"$work/first_ok" &
  local watcher=$!
  for _ in $(seq 1 500); do
    [[ -e $work/first_ok_ready ]] && break
    sleep 0.01
  done
  # Back on the same port; the clock starts when it accepts connections (probed every 10 ms).
  "$bin/varnok-dev-store" --lambdas "$work/lambdas" --data "$work/data" --port "$store_port" \
    2>>"$work/store.log" &
  store_pid=$!
  for _ in $(seq 1 1000); do
    (exec 3<>"/dev/tcp/127.0.0.1/$store_port") 2>/dev/null && break
    sleep 0.01
  done
  returned=$(now_ms)
  for _ in $(seq 1 1000); do
    (($(now_ms) - returned < 30000)) || break
    if hello_ok; then
      recovered_ms=$(($(now_ms) - returned))
      break
    fi
  done
  wait "$background_pid" 2>/dev/null || true
  background_pid=''
  wait "$watcher" || true
  local load_ok_at load_recovered_ms=-1
  load_ok_at=$(cat "$work/first_ok")
  ((load_ok_at < 0)) || load_recovered_ms=$((load_ok_at - returned))
  local code_summary
  code_summary=$(grep . <<<"$codes" | sort | uniq -c | awk '{printf "%s%s x%d", sep, $2, $1; sep = ", "}')
  local figures="outage ${outage} s, $probes probes: Noop failed $noop_failed, RunLambda failed with"
  figures+=" [${code_summary:-nothing}] in at most $slowest_ms ms, succeeded $hello_ok_during"
  figures+=" during it; after the Store listened again, first OK under load in $load_recovered_ms ms,"
  figures+=" first OK of one call after another (each ${call_ms} ms or so) in $recovered_ms ms;"
  figures+=" answers under load [$(answers_since "$work/before")]"
  if alive && ((noop_failed == 0 && hello_ok_during == 0 && probes > 0)) &&
    ((slowest_ms < 2000 && recovered_ms >= 0 && load_recovered_ms >= 0)) &&
    ((load_recovered_ms <= 1000)) &&
    ! grep -qv '^UNAVAILABLE$\|^UNKNOWN$\|^$' <<<"$codes"; then
    verdict store PASS "$figures"
  else
    alive || figures+="; the service exited"
    verdict store FAIL "$figures (first failure: $outage_message)"
  fi
}

# 2,000 calls at once, as 2,000 connections of one call and as 20 connections of 100 calls.
scenario_concurrent() {
  local figures='' all_ok=1 rss_before
  rss_before=$(rss_kib)
  for shape in "2000 1" "20 100"; do
    read -r connections streams <<<"$shape"
    answers >"$work/before"
    rm -f "$work/wave_done"
    python3 "$helper" peak-in-flight "$metrics_url" "$work/wave_done" >"$work/peak" &
    local sampler=$! started succeeded seconds_ms outcome peak samples
    started=$(now_ms)
    succeeded=$(h2load_run 2000 "$connections" "$streams" hello "$hello_event")
    seconds_ms=$(($(now_ms) - started))
    touch "$work/wave_done"
    wait "$sampler"
    outcome=$(answers_since "$work/before")
    read -r peak samples <"$work/peak"
    figures+="${figures:+; }$connections conn x $streams: $succeeded/2000 succeeded [$outcome]"
    figures+=" in $seconds_ms ms, peak in flight $peak ($samples samples)"
    [[ $outcome == "OK=2000" && $succeeded == 2000 ]] || all_ok=0
  done
  alive && figures+="; RSS $(mib "$rss_before") -> $(mib "$(rss_kib)") MiB"
  if alive && hello_ok && ((all_ok)); then
    verdict concurrent PASS "$figures"
  else
    verdict concurrent FAIL "$figures"
  fi
}

# Callers that open a call of `nap` (50 ms) and leave after 10 ms, by the thousand, in rounds:
# afterwards the service answers normally and RSS and threads stay where the first round left
# them.
scenario_hangup() {
  local rounds=4 rss_base threads_base rss_end threads_end drained=1 started
  answers >"$work/before"
  started=$(now_ms)
  for round in $(seq 1 "$rounds"); do
    timeout 300 python3 "$helper" hangup "$port" nap '{"seconds":0.05}' --count "$hangups" --wait-ms 10 \
      >/dev/null || true
    wait_idle 60 || drained=0
    if ((round == 1)); then
      rss_base=$(rss_kib) threads_base=$(threads)
    fi
  done
  local seconds=$((($(now_ms) - started) / 1000))
  rss_end=$(rss_kib) threads_end=$(threads)
  local figures="$((rounds * hangups)) hang-ups in $seconds s, service saw"
  figures+=" [$(answers_since "$work/before")]; after round 1: RSS $(mib "$rss_base") MiB,"
  figures+=" $threads_base threads; after round $rounds: RSS $(mib "$rss_end") MiB, $threads_end threads"
  ((drained)) || figures+="; calls still in flight after 60 s"
  if alive && hello_ok && ((drained && threads_end <= threads_base)) &&
    ((rss_end * 100 <= rss_base * (100 + rss_growth_percent))); then
    verdict hangup PASS "$figures"
  else
    verdict hangup FAIL "$figures"
  fi
}

# Requests of exactly 4 MiB (to `hello` with a small answer, and with the event echoed into an
# answer above 4 MiB), one byte more (OUT_OF_RANGE, the service's own check), and one byte above
# the transport's 16 MiB (RESOURCE_EXHAUSTED from gRPC).
scenario_size() {
  local limit=$((4 * 1024 * 1024)) transport_limit=$((16 * 1024 * 1024)) figures='' all_ok=1
  # NAME SIZE MEMBER EXPECTED_STATUS: the member `name` makes hello echo the event.
  local cases=(
    "4MiB,small-answer $limit pad 0"
    "4MiB,echoed $limit name 0"
    "4MiB+1 $((limit + 1)) pad 11"
    "16MiB+1 $((transport_limit + 1)) pad 8"
  )
  for entry in "${cases[@]}"; do
    read -r name size member expected <<<"$entry"
    python3 "$helper" sized-request hello "$size" --member "$member" --framed >"$work/sized.body"
    read -r status bytes message < <(raw_call "$work/sized.body")
    figures+="${figures:+; }$name: grpc-status $status, answer $bytes bytes"
    [[ $status == 0 ]] || figures+=" \"$message\""
    [[ $status == "$expected" ]] || all_ok=0
  done
  if alive && noop_ok && hello_ok && ((all_ok)); then
    verdict size PASS "$figures"
  else
    verdict size FAIL "$figures"
  fi
}

# Each kind of bad bytes on fresh connections, then a normal call, which must be answered.
scenario_garbage() {
  local kinds=0 survived=0 failed_kinds='' rss_before
  rss_before=$(rss_kib)
  while IFS= read -r kind; do
    kinds=$((kinds + 1))
    timeout 60 python3 "$helper" garbage "$port" --kind "$kind" >/dev/null || true
    if alive && hello_ok; then
      survived=$((survived + 1))
    else
      failed_kinds+="${failed_kinds:+, }$kind"
      ensure_service
    fi
  done < <(python3 "$helper" garbage "$port" --list)
  local figures="$survived/$kinds kinds followed by an answered call"
  figures+=", RSS $(mib "$rss_before") -> $(mib "$(rss_kib)") MiB"
  if ((survived == kinds && kinds > 0)); then
    verdict garbage PASS "$figures"
  else
    verdict garbage FAIL "$figures; not after: $failed_kinds"
  fi
}

# --- Main -------------------------------------------------------------------------------------

start_store
start_service
hello_ok || { echo "hello fails before any scenario: $(cat "$work/call.err")" >&2; exit 1; }
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "date: $(date -u +%Y-%m-%dT%H:%MZ), service $bin/varnok-lambda-server"
for scenario in "${scenarios[@]}"; do
  declare -F "scenario_$scenario" >/dev/null || { echo "unknown scenario $scenario" >&2; exit 2; }
  ensure_service
  started=$(now_ms)
  "scenario_$scenario"
  echo "  ($scenario took $((($(now_ms) - started) / 1000)) s)"
done
if ((failures)); then
  echo "$failures scenario(s) failed; the service's log: $(grep -c 'WARN\|ERROR' "$work/service.log" || true) WARN/ERROR records"
  exit 1
fi
