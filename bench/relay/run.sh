#!/usr/bin/env bash
# Relay forwarding benchmark: quillboard-relay next to a minimal Node relay
# on the ws package (node-relay/), same certificate, same load generator.
#
#   bash bench/relay/run.sh RELAY_BINARY RELAY_BENCH_BINARY
#
# Environment: RELAY_THREADS (default 4) worker threads of quillboard-relay,
# CLIENT_THREADS (default 4) of the load generator, FRAMES_1 / FRAMES_1000
# frames each socket sends in the throughput runs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
relay_bin="$(realpath "${1:?path to quillboard-relay}")"
bench_bin="$(realpath "${2:?path to relay_bench}")"
relay_threads="${RELAY_THREADS:-4}"
client_threads="${CLIENT_THREADS:-4}"
frames_1="${FRAMES_1:-200000}"
frames_1000="${FRAMES_1000:-500}"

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

"$relay_bin" --cert server.pem --key server.key --listen 127.0.0.1:0 \
  --public-origin https://localhost --threads "$relay_threads" \
  --max-connections 10000 --max-connections-per-ip 10000 \
  --max-channels 10000 --max-channels-per-ip 10000 > qb.log 2>&1 &
pids+=($!)
node "$here/node-relay/relay.mjs" server.pem server.key > node.log 2>&1 &
pids+=($!)
qb_port="$(wait_port qb.log)"
node_port="$(wait_port node.log)"

run() {  # label port args...
  local label="$1" port="$2"
  shift 2
  "$bench_bin" --port "$port" --ca ca.pem --threads "$client_threads" --label "$label" "$@"
}

echo "# throughput, 1 channel, 200 B frames, both directions"
run quillboard-relay "$qb_port" --channels 1 --frames "$frames_1"
run node-ws "$node_port" --channels 1 --frames "$frames_1"
echo "# throughput, 1000 channels, 200 B frames, both directions"
run quillboard-relay "$qb_port" --channels 1000 --frames "$frames_1000"
run node-ws "$node_port" --channels 1000 --frames "$frames_1000"
echo "# latency, 1 channel, 1000 frames/s each way for 5 s"
run quillboard-relay "$qb_port" --channels 1 --frames 5000 --rate 1000
run node-ws "$node_port" --channels 1 --frames 5000 --rate 1000
echo "# latency, 1000 channels, 5 frames/s each way per socket for 5 s (10,000 frames/s in all)"
run quillboard-relay "$qb_port" --channels 1000 --frames 25 --rate 5
run node-ws "$node_port" --channels 1000 --frames 25 --rate 5
