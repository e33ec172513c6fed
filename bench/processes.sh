# Shell functions shared by the bench scripts that start the development Store and the service.
# shellcheck shell=bash

# The TCP port process $1 listens on, other than $2 (when given), once it does; waits at most 10 s.
listening_port() {
  local pid=$1 skip=${2:-} port
  for _ in $(seq 1 100); do
    port=$(ss -Hltnp 2>/dev/null | grep "pid=$pid," | awk -v skip="$skip" \
      '{sub(/.*:/, "", $4); if ($4 != skip) {print $4; exit}}')
    [[ -n $port ]] && { echo "$port"; return; }
    sleep 0.1
  done
  echo "no listening port for pid $pid" >&2
  return 1
}
