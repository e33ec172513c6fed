#!/usr/bin/env bash
# Rolling restart on loopback: the development Store, three replicas of the service with
# METRICS_PORT, and HAProxy with deploy/haproxy/haproxy.cfg in front of them. Callers keep
# calls going through HAProxy while each replica in turn gets SIGTERM, exits and starts again
# with SHUTDOWN_GRACE: first from replicas without a grace (the baseline, as before), then
# from replicas with it. Then one replica is killed with SIGKILL and started again.
# Prints one PASS/FAIL verdict line with the figures of all three and exits 1 on FAIL. It
# passes when no call failed during the restart of the replicas with a grace, each of them
# exited 0, the SIGKILL cost only calls that were in flight on that replica (they fail between
# the kill and the moment HAProxy takes it out; at most one per caller), and HAProxy took the
# killed replica out within its check interval plus its check timeout. Every wait is bounded;
# the whole run takes about a minute.
# Usage: bench/rolling_restart.sh [-c CALLERS (8)] [-s SECONDS_PER_CALL (0.5)] [-l LOG_DIR]
# Needs haproxy (scripts/install-deps.sh installs it); takes the binaries from
# $VARNOK_BUILD_DIR/bin (default build/bin).
# roll() sets plain_* and drained_* through printf -v, which shellcheck cannot follow.
# shellcheck disable=SC2154
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${VARNOK_BUILD_DIR:-$root/build}/bin
config=$root/deploy/haproxy/haproxy.cfg
callers=8 nap=0.5 log_dir=''
while getopts "c:s:l:" option; do
  case $option in
    c) callers=$OPTARG ;;
    s) nap=$OPTARG ;;
    l) log_dir=$OPTARG ;;
    *) exit 2 ;;
  esac
done
command -v haproxy >/dev/null || { echo "haproxy is missing: run scripts/install-deps.sh" >&2; exit 2; }

readonly replicas=3
readonly grace=10s
# From haproxy.cfg: "inter 1s" and "timeout check 1s".
readonly check_interval_ms=1000 check_timeout_ms=1000
# Long enough for a whole drain plus a restart; the run fails instead of hanging.
readonly wait_limit_s=60

work=$(mktemp -d -t varnok-rolling-restart-XXXXXX)
store_pid='' haproxy_pid='' caller_pids=()
declare -a replica_pid replica_port replica_metrics
cleanup() {
  touch "$work/stop"
  for pid in "${caller_pids[@]}" "${replica_pid[@]}" $haproxy_pid $store_pid; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [[ -z $log_dir ]] || { mkdir -p "$log_dir" && cp "$work"/*.log "$work"/*.err "$log_dir/" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/processes.sh"

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
fail() { echo "FAIL rolling_restart $*"; exit 1; }

# --- Processes --------------------------------------------------------------------------------

# `nap` sleeps for event.seconds, so that calls are in flight when a replica is stopped.
mkdir -p "$work/lambdas" "$work/data"
cat >"$work/lambdas/nap.lua" <<'EOF'
local socket = require("socket")
return {
  handler = function(event)
    socket.sleep(event.seconds or 0.1)
    return { slept = event.seconds or 0.1 }
  end,
}
EOF

"$bin/varnok-dev-store" --lambdas "$work/lambdas" --data "$work/data" --port 0 2>>"$work/store.log" &
store_pid=$!
store_port=$(listening_port "$store_pid")

# start_replica N: the first time on free ports, then on the same ones (HAProxy knows them);
# with SHUTDOWN_GRACE=$replica_grace when that is set.
start_replica() {
  local n=$1 log=$work/replica$1.log earlier=0
  [[ ! -e $log ]] || earlier=$(wc -l <"$log")
  local grace_setting=(-u SHUTDOWN_GRACE)
  [[ -z ${replica_grace:-} ]] || grace_setting=("SHUTDOWN_GRACE=$replica_grace")
  env "${grace_setting[@]}" STORE_URL="http://127.0.0.1:$store_port" PORT="${replica_port[$n]:-0}" \
    METRICS_PORT="${replica_metrics[$n]:-0}" "$bin/varnok-lambda-server" 2>>"$log" &
  replica_pid[$n]=$!
  local metrics=''
  for _ in $(seq 1 100); do
    metrics=$(tail -n +$((earlier + 1)) "$log" |
      sed -n 's|.*Serving metrics on http://[^:]*:\([0-9]*\)/metrics.*|\1|p')
    [[ -n $metrics ]] && break
    sleep 0.1
  done
  [[ -n $metrics ]] || { cat "$log" >&2; fail "replica $n did not start"; }
  replica_metrics[$n]=$metrics
  replica_port[$n]=$(listening_port "${replica_pid[$n]}" "$metrics")
}

for n in $(seq 1 $replicas); do start_replica "$n"; done

lb_port=$(free_port)
stats_port=$(free_port)
# The bench's additions to the example: an admin socket to read the servers' states from.
cat >"$work/stats.cfg" <<EOF
global
    stats socket ipv4@127.0.0.1:$stats_port level admin
EOF
env VARNOK_LB_BIND="127.0.0.1:$lb_port" \
  VARNOK_REPLICA_1="127.0.0.1:${replica_port[1]}" VARNOK_REPLICA_1_CHECK="${replica_metrics[1]}" \
  VARNOK_REPLICA_2="127.0.0.1:${replica_port[2]}" VARNOK_REPLICA_2_CHECK="${replica_metrics[2]}" \
  VARNOK_REPLICA_3="127.0.0.1:${replica_port[3]}" VARNOK_REPLICA_3_CHECK="${replica_metrics[3]}" \
  haproxy -db -f "$config" -f "$work/stats.cfg" >>"$work/haproxy.log" 2>&1 &
haproxy_pid=$!

# server_state N: HAProxy's status of replica N ("UP", "DOWN", "UP 1/2", ...).
server_state() {
  local answer
  answer=$( (exec 3<>"/dev/tcp/127.0.0.1/$stats_port" && echo "show stat" >&3 && cat <&3) \
    2>/dev/null) || true
  awk -F, -v server="replica$1" '$1 == "lambda_replicas" && $2 == server {print $18}' <<<"$answer"
}
# wait_state N STATE: until replica N is in STATE; fails the run after wait_limit_s.
wait_state() {
  local deadline=$(($(now_ms) + wait_limit_s * 1000))
  until [[ $(server_state "$1") == "$2" ]]; do
    (($(now_ms) < deadline)) || fail "replica $1 not $2 in HAProxy after ${wait_limit_s}s"
    sleep 0.05
  done
}
for n in $(seq 1 $replicas); do wait_state "$n" UP; done

# in_flight N: calls in flight on replica N, from its metrics.
in_flight() {
  (exec 3<>"/dev/tcp/127.0.0.1/${replica_metrics[$1]}" &&
    printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3) 2>/dev/null |
    awk '$1 == "varnok_lambda_calls_in_flight" {print $2 + 0}'
}

# --- Callers ----------------------------------------------------------------------------------

# Each caller writes "start_ms end_ms exit_status" per call until the stop file appears.
caller() {
  local id=$1 started status
  until [[ -e $work/stop ]]; do
    started=$(now_ms)
    status=0
    timeout 30 "$bin/varnok-lambda-call" --server "127.0.0.1:$lb_port" --timeout 20s \
      nap "{\"seconds\":$nap}" >/dev/null 2>>"$work/caller$id.err" || status=$?
    echo "$started $(now_ms) $status" >>"$work/calls$id.log"
  done
}
for id in $(seq 1 "$callers"); do
  caller "$id" &
  caller_pids+=($!)
done
sleep 2 # calls going on every replica before the first stop

# --- Rolling restarts: SIGTERM, exit, start again, back in HAProxy, next ----------------------

# roll NAME: restarts every replica in turn (each started again with SHUTDOWN_GRACE); sets
# NAME_started, NAME_ended (ms), NAME_exits and NAME_stops (SIGTERM to exit, ms).
roll() {
  local name=$1 n stopped status watchdog exits=() stops=()
  local started=${name}_started ended=${name}_ended
  printf -v "${name}_started" %s "$(now_ms)"
  for n in $(seq 1 $replicas); do
    stopped=$(now_ms)
    kill -TERM "${replica_pid[$n]}"
    status=0
    # `wait` returns when the replica exits; the watchdog bounds it.
    (sleep "$wait_limit_s" && kill -KILL "${replica_pid[$n]}" 2>/dev/null) &
    watchdog=$!
    wait "${replica_pid[$n]}" || status=$?
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
    exits+=("$status")
    stops+=($(($(now_ms) - stopped)))
    replica_grace=$grace start_replica "$n"
    wait_state "$n" UP
    sleep 2 # calls reach the new process before the next replica stops
  done
  printf -v "${name}_ended" %s "$(now_ms)"
  echo "$name ${!started} ${!ended}" >>"$work/phases.log"
  printf -v "${name}_exits" %s "$(IFS=,; echo "${exits[*]}")"
  printf -v "${name}_stops" %s "$(IFS=,; echo "${stops[*]}")"
}

# The replicas started without a grace, as before this release: the baseline.
roll plain
# Now all of them drain.
roll drained

# --- SIGKILL of replica 2 ---------------------------------------------------------------------

sleep 1
sampled=$(in_flight 2)
killed=$(now_ms)
kill -KILL "${replica_pid[2]}"
wait "${replica_pid[2]}" 2>/dev/null || true
echo "sigkill $killed" >>"$work/phases.log"
until [[ $(server_state 2) == DOWN* ]]; do
  (($(now_ms) < killed + wait_limit_s * 1000)) || fail "HAProxy never took the killed replica out"
  sleep 0.02
done
down_ms=$(($(now_ms) - killed))
sleep 2 # calls go on to the two others
start_replica 2
wait_state 2 UP
sleep 1
touch "$work/stop"
wait "${caller_pids[@]}" 2>/dev/null || true
caller_pids=()

# --- Verdict ----------------------------------------------------------------------------------

cat "$work"/calls*.log >"$work/all_calls.log"
# failures FROM TO: calls that ended inside [FROM, TO], and how many of them failed.
failures() {
  awk -v from="$1" -v to="$2" '$2 >= from && $2 <= to { n++; if ($3 != 0) f++ }
    END { print n + 0, f + 0 }' "$work/all_calls.log"
}
read -r plain_calls plain_failed < <(failures "$plain_started" "$plain_ended")
read -r drained_calls drained_failed < <(failures "$drained_started" "$drained_ended")
# After the rolling restarts, only the SIGKILL may cost calls: those that HAProxy had sent to
# the replica when it died, which fail between the kill and the moment HAProxy takes it out.
read -r calls kill_failed kill_failed_outside sent_after_kill < <(
  awk -v after="$drained_ended" -v k="$killed" -v out=$((killed + down_ms + check_timeout_ms)) '
    { calls++ }
    $2 > after && $3 != 0 {
      failed++
      if ($2 < k || $2 > out) outside++
      if ($1 > k) late++
    }
    END { print calls + 0, failed + 0, outside + 0, late + 0 }' "$work/all_calls.log")

figures="calls=$calls | without grace: failed=$plain_failed/$plain_calls exits=$plain_exits"
figures+=" | SHUTDOWN_GRACE=$grace: failed=$drained_failed/$drained_calls exits=$drained_exits"
figures+=" stop_to_exit_ms=$drained_stops"
figures+=" | sigkill: failed=$kill_failed in_flight_before=$sampled"
figures+=" started_after_kill=$sent_after_kill failed_after_down=$kill_failed_outside"
figures+=" down_after_ms=$down_ms (check ${check_interval_ms}+${check_timeout_ms} ms)"

verdict=PASS
((drained_failed == 0)) || verdict=FAIL
[[ $drained_exits == 0,0,0 ]] || verdict=FAIL
((kill_failed_outside == 0)) || verdict=FAIL
((kill_failed <= callers)) || verdict=FAIL
((down_ms <= check_interval_ms + check_timeout_ms)) || verdict=FAIL
echo "$verdict rolling_restart $figures"
[[ $verdict == PASS ]]
