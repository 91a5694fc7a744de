#!/usr/bin/env bash
# Relay forwarding benchmark: quillboard-relay next to a minimal Node relay
# on the ws package (node-relay/), same certificate, same load generator.
#
#   bash bench/relay/run.sh RELAY_BINARY RELAY_BENCH_BINARY
#
# Environment: RELAY_THREADS (default 4) worker threads of quillboard-relay,
# CLIENT_THREADS (default 4) of the load generator, FRAMES_1 / FRAMES_1000
# frames each socket sends in the throughput runs, REPEAT (default 3) runs of
# each case, RELAY_CPUS / CLIENT_CPUS (default 0-3 / 4-7) the CPU sets the
# relays and the load generator are held to. RELAY_THREADS=1 with
# RELAY_CPUS=0 compares per core.
#
# Each case runs REPEAT times, the two relays alternating; every line gives
# min/median/max of frames per second and of the relay process's CPU time
# per forwarded frame (from /proc, user+system, set-up left out), each as a ratio against
# the Node relay's in the same round, and the load average before it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
relay_bin="$(realpath "${1:?path to quillboard-relay}")"
bench_bin="$(realpath "${2:?path to relay_bench}")"
relay_threads="${RELAY_THREADS:-4}"
client_threads="${CLIENT_THREADS:-4}"
frames_1="${FRAMES_1:-200000}"
frames_1000="${FRAMES_1000:-500}"
repeat="${REPEAT:-3}"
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

# One CA and a server certificate for localhost, as the tests make them.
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

one() {  # port pid args... -> "fps cpu_us_per_frame p50 p99"
  local port="$1" pid="$2"
  shift 2
  local line
  line="$(taskset -c "$client_cpus" "$bench_bin" --port "$port" --ca ca.pem \
    --threads "$client_threads" --label x --cpu-pid "$pid" "$@")"
  awk -v l="$line" 'BEGIN {
    n = split(l, f, " "); for (i = 1; i <= n; i++) { split(f[i], kv, "="); v[kv[1]] = kv[2] }
    print v["fps"], v["relay_cpu_us_per_frame"], v["p50_us"], v["p99_us"] }'
}

stats() {  # values... -> "min/median/max"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    printf "%.3g/%.3g/%.3g", v[1], v[int((NR + 1) / 2)], v[NR] }'
}

case_() {  # title args...
  local title="$1"
  shift
  local load qb node qfps=() nfps=() qcpu=() ncpu=() rfps=() rcpu=() qp99=() np99=() rp99=()
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  for _ in $(seq "$repeat"); do
    read -r -a qb <<< "$(one "$qb_port" "$qb_pid" "$@")"
    read -r -a node <<< "$(one "$node_port" "$node_pid" "$@")"
    qfps+=("${qb[0]}"); nfps+=("${node[0]}"); qcpu+=("${qb[1]}"); ncpu+=("${node[1]}")
    rfps+=("$(awk -v a="${qb[0]}" -v b="${node[0]}" 'BEGIN { print a / b }')")
    rcpu+=("$(awk -v a="${qb[1]}" -v b="${node[1]}" 'BEGIN { print a / b }')")
    if [ "${qb[3]}" != "-" ]; then
      qp99+=("${qb[3]}"); np99+=("${node[3]}")
      rp99+=("$(awk -v a="${qb[3]}" -v b="${node[3]}" 'BEGIN { print a / b }')")
    fi
  done
  echo "## $title (load before: $load; min/median/max of $repeat)"
  echo "  frames/s       quillboard-relay $(stats "${qfps[@]}")  node-ws $(stats "${nfps[@]}")  ratio $(stats "${rfps[@]}")"
  echo "  CPU us/frame   quillboard-relay $(stats "${qcpu[@]}")  node-ws $(stats "${ncpu[@]}")  ratio $(stats "${rcpu[@]}")"
  if [ "${#qp99[@]}" -gt 0 ]; then
    echo "  p99 us         quillboard-relay $(stats "${qp99[@]}")  node-ws $(stats "${np99[@]}")  ratio $(stats "${rp99[@]}")"
  fi
}

echo "# relay threads $relay_threads on CPUs $relay_cpus; load generator $client_threads threads on CPUs $client_cpus"
case_ "throughput, 1 channel, 200 B frames, both directions" --channels 1 --frames "$frames_1"
case_ "throughput, 1000 channels, 200 B frames, both directions" --channels 1000 --frames "$frames_1000"
case_ "paced, 1 channel, 1000 frames/s each way for 5 s" --channels 1 --frames 5000 --rate 1000
case_ "paced, 1000 channels, 5 frames/s each way per socket for 5 s" --channels 1000 --frames 25 --rate 5
