#!/usr/bin/env bash
# Relay memory across identical rounds of channels: does a relay come back
# to its idle size once every channel has closed?
#
#   bash bench/relay/memory.sh RELAY_BINARY RELAY_BENCH_BINARY
#
# quillboard-relay and the Node `ws` relay (node-relay/, the floor) run side
# by side with the same certificate. For each size (CHANNELS, default
# "1000 3000") the load generator opens that many channels on one relay,
# sends 5 frames/s per socket each way for 5 s (PACED_FRAMES frames per
# socket), and closes them; then on the other relay. After each round the
# script waits until the relay's resident size has not changed for 3 s
# (at most 30 s) and prints it. Three rounds per size (ROUNDS). Each line:
# RSS idle (after start), after every round, and the last round against
# idle. RELAY_THREADS (default 4), RELAY_CPUS / CLIENT_CPUS (0-3 / 4-7) as
# in run.sh. Needs ulimit -n above twice the channels plus a margin.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
relay_bin="$(realpath "${1:?path to quillboard-relay}")"
bench_bin="$(realpath "${2:?path to relay_bench}")"
relay_threads="${RELAY_THREADS:-4}"
client_threads="${CLIENT_THREADS:-4}"
rounds="${ROUNDS:-3}"
sizes="${CHANNELS:-1000 3000}"
paced_frames="${PACED_FRAMES:-25}"
relay_cpus="${RELAY_CPUS:-0-3}"
client_cpus="${CLIENT_CPUS:-4-7}"

if [ ! -d "$here/node-relay/node_modules/ws" ]; then
  (cd "$here/node-relay" && npm ci --no-audit --no-fund --loglevel=error)
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
  -out ca.pem -days 2 -subj "/CN=bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
  -out server.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 2 -extfile ext.cnf 2>/dev/null

wait_port() {  # log file -> port
  for _ in $(seq 100); do
    port="$(grep -o 'listening on 127.0.0.1:[0-9]*' "$1" | head -1 | cut -d: -f2 || true)"
    if [ -n "$port" ]; then echo "$port"; return; fi
    sleep 0.1
  done
  echo "no port in $1" >&2; cat "$1" >&2; exit 1
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The resident size once it has held still for 3 s (closing sockets and
# their timers take a moment), or after 30 s.
settled_rss() {
  local pid="$1" last now still=0
  last="$(rss_kb "$pid")"
  for _ in $(seq 60); do
    sleep 0.5
    now="$(rss_kb "$pid")"
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
    last="$now"
    [ "$still" -ge 6 ] && break
  done
  echo "$last"
}

taskset -c "$relay_cpus" "$relay_bin" --cert server.pem --key server.key --listen 127.0.0.1:0 \
  --public-origin https://localhost --threads "$relay_threads" \
  --max-connections 10000 --max-connections-per-ip 10000 \
  --max-channels 10000 --max-channels-per-ip 10000 > qb.log 2>&1 &
pids+=($!)
taskset -c "$relay_cpus" node "$here/node-relay/relay.mjs" server.pem server.key > node.log 2>&1 &
pids+=($!)
qb_port="$(wait_port qb.log)"
node_port="$(wait_port node.log)"
qb_pid="${pids[0]}"
node_pid="${pids[1]}"
qb_idle="$(settled_rss "$qb_pid")"
node_idle="$(settled_rss "$node_pid")"

round() {  # name port channels
  # A round cut short (a handshake that timed out on a loaded machine) still
  # opened and closed its channels: its memory counts, and the line says so.
  if ! taskset -c "$client_cpus" "$bench_bin" --port "$2" --ca ca.pem \
    --threads "$client_threads" --label x --channels "$3" --frames "$paced_frames" --rate 5 \
    > /dev/null; then
    echo "  ($1: a round of $3 channels ended early)"
  fi
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "# relay threads $relay_threads on CPUs $relay_cpus; load at start $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# RSS in MiB: idle, then after each round once every channel closed"
for n in $sizes; do
  qb_after=() node_after=()
  for _ in $(seq "$rounds"); do
    round quillboard-relay "$qb_port" "$n"
    qb_after+=("$(settled_rss "$qb_pid")")
    round node-ws "$node_port" "$n"
    node_after+=("$(settled_rss "$node_pid")")
  done
  line_qb="" line_node=""
  for v in "${qb_after[@]}"; do line_qb+=" $(mib "$v")"; done
  for v in "${node_after[@]}"; do line_node+=" $(mib "$v")"; done
  echo "## $n channels, $rounds rounds (load now $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "  quillboard-relay  idle $(mib "$qb_idle") →$line_qb  last/idle $(awk -v a="${qb_after[-1]}" -v b="$qb_idle" 'BEGIN { printf "%.2f", a / b }')"
  echo "  node-ws           idle $(mib "$node_idle") →$line_node  last/idle $(awk -v a="${node_after[-1]}" -v b="$node_idle" 'BEGIN { printf "%.2f", a / b }')"
done
