#!/usr/bin/env bash
# Measures how the cap and the stop hold for work a script hands to C++: template functions,
# JSON encoding and decoding, the context's conversion. For each service binary given (default:
# build/bin), runs every probe on a fresh service and prints, per probe: the outcome, the
# stop latency (the "ran_ms" the service logs for a stopped call, minus the timeout), the
# service's peak RSS growth over its RSS before the call, its RSS growth a second after the
# call, and the CPU it burnt in the second after the answer.
#
# Usage: bench/host_work_limits.sh [SERVER_BINARY...]
# Environment: BIN (default build/bin) for varnok-dev-store and varnok-lambda-call; RUNS
# (default 1): how many times each probe runs on each binary (a stop lands at a different
# moment of the work each time); PROBES: a regular expression the probes' ids must match.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$root/build/bin}
# shellcheck source=processes.sh
source "$root/bench/processes.sh"
servers=("$@")
[[ ${#servers[@]} -gt 0 ]] || servers=("$bin/varnok-lambda-server")

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/lambdas" "$work/data"
# The probes: id, LAMBDA_MEMORY_LIMIT, caller timeout, LAMBDA_TIMEOUT, script.
probes=(
  "split_capped|64M|60s|60s|{handler = function(_, context) local ok, e = pcall(context.generateFileFromHelmTemplate, context, '{{ \$a := split \",\" (repeat 8000000 \"a,\") }}', {}, 'x.txt') return {ok = ok, e = tostring(e)} end}"
  "encode_capped|64M|60s|60s|{handler = function() local s = string.rep('x', 3e7) local ok, e = pcall(require('json').encode, {a = s, b = s, c = s, d = s}) return {ok = ok, e = tostring(e)} end}"
  "encode_escapes_capped|64M|60s|60s|{handler = function() local s = string.rep('\\\\0', 1e7) local ok, e = pcall(require('json').encode, {a = s, b = s, c = s, d = s}) return {ok = ok, e = tostring(e)} end}"
  "answer_capped|64M|60s|60s|{handler = function() local s = string.rep('x', 2e7) return {a = s, b = s, c = s} end}"
  "split_deadline|0|500ms|60s|{handler = function(_, context) context:generateFileFromHelmTemplate('{{ \$a := split \",\" (repeat 8000000 \"a,\") }}', {}, 'x.txt') end}"
  "encode_deadline|0|1s|60s|{handler = function() local s = string.rep('\\\\0', 3e7) require('json').encode({a = s, b = s, c = s, d = s}) end}"
  "decode_capped|64M|60s|60s|{handler = function() local text = '[' .. string.rep('1,', 6e6) .. '1]' local ok, e = pcall(require('json').decode, text) return {ok = ok, e = tostring(e)} end}"
  "decode_deadline|0|500ms|60s|{handler = function() require('json').decode('[' .. string.rep('1,', 3e7) .. '1]') end}"
  "printf_capped|64M|60s|60s|{handler = function(_, context) local ok, e = pcall(context.generateFileFromHelmTemplate, context, '{{ \$s := repeat 20000000 \"a\" }}{{ \$a := printf \"%s%s%s%s%s\" \$s \$s \$s \$s \$s }}', {}, 'x.txt') return {ok = ok, e = tostring(e)} end}"
  "html_capped|64M|60s|60s|{handler = function(_, context) local ok, e = pcall(context.generateFileFromHelmTemplate, context, '{{ \$a := html (repeat 20000000 \"<\") }}', {}, 'x.txt') return {ok = ok, e = tostring(e)} end}"
  "printf_deadline|0|500ms|60s|{handler = function(_, context) context:generateFileFromHelmTemplate('{{ \$s := repeat 30000000 \"a\" }}{{ range 1000 }}{{ \$a := printf \"%s%s\" \$s \$s }}{{ end }}', {}, 'x.txt') end}"
  "html_deadline|0|500ms|60s|{handler = function(_, context) context:generateFileFromHelmTemplate('{{ \$s := repeat 30000000 \"<\" }}{{ range 1000 }}{{ \$a := html \$s }}{{ end }}', {}, 'x.txt') end}"
  "digest_deadline|0|500ms|60s|{handler = function(_, context) while true do pcall(context.generateFileFromHelmTemplate, context, '{{ repeat 60000000 \"a\" }}', {}, 'x.txt') end end}"
)
runs=${RUNS:-1}
selected=${PROBES:-.}

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

for probe in "${probes[@]}"; do
  IFS='|' read -r id limit timeout lambda_timeout script <<<"$probe"
  printf '%s\n' "return $script" >"$work/lambdas/$id.lua"
done

"$bin/varnok-dev-store" --lambdas "$work/lambdas" --data "$work/data" --port 0 \
  >"$work/store.log" 2>&1 &
pids+=($!)
store_port=$(listening_port $!)

printf '%-24s %-22s %-8s %-42s %10s %10s %10s %8s\n' server probe code outcome \
  stop_ms peak_MiB after_MiB cpu_ms
for server in "${servers[@]}"; do
  for probe in "${probes[@]}"; do
    IFS='|' read -r id limit timeout lambda_timeout script <<<"$probe"
    [[ $id =~ $selected ]] || continue
    for ((run = 1; run <= runs; run++)); do
      log="$work/service-$id.log"
      STORE_URL=http://127.0.0.1:$store_port PORT=0 LAMBDA_MEMORY_LIMIT=$limit \
        LAMBDA_TIMEOUT=$lambda_timeout "$server" 2>"$log" &
      pid=$!
      pids+=("$pid")
      port=$(listening_port "$pid")
      "$bin/varnok-lambda-call" --server "127.0.0.1:$port" --noop >/dev/null
      before=$(status_kib "$pid" VmRSS)
      code=0
      out=$("$bin/varnok-lambda-call" --server "127.0.0.1:$port" --timeout "$timeout" "$id" '{}' \
        2>&1) || code=$?
      cpu_at_answer=$(cpu_ticks "$pid")
      sleep 1
      cpu_after=$(cpu_ticks "$pid")
      peak=$(status_kib "$pid" VmHWM)
      after=$(status_kib "$pid" VmRSS)
      ran=$(grep -o 'ran_ms=[0-9]*' "$log" | head -1 | cut -d= -f2 || true)
      budget_ms=$(awk -v t="$timeout" 'BEGIN { if (t ~ /ms$/) print t + 0; else print t * 1000 }')
      stop=-
      [[ -n $ran ]] && stop=$((ran - budget_ms))
      next=ok
      "$bin/varnok-lambda-call" --server "127.0.0.1:$port" --noop >/dev/null || next=dead
      printf '%-24s %-22s %-8s %-42.42s %10s %10.1f %10.1f %8d\n' "$(realpath "$server" | awk -F/ '{print $(NF - 3) "/" $(NF - 2)}')" \
        "$id" "$code/$next" "$(echo "$out" | tr '\n' ' ')" "$stop" \
        "$(echo "($peak - $before) / 1024" | bc -l)" "$(echo "($after - $before) / 1024" | bc -l)" \
        $(((cpu_after - cpu_at_answer) * 1000 / ticks_per_second))
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
  done
done
