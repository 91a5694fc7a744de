#!/bin/sh
# Idle cost of the running program: resident memory and CPU time over a quiet
# window, with the relay connected (quillboard-relay on loopback with a test
# CA) and no window open. Runs itself inside a private network namespace.
#
#   idle_cost.sh QUILLBOARD RELAY [SECONDS]
#
# QUILLBOARD must be built with -DQB_RELAY_HOSTS=localhost:8443
# -DQB_RELAY_WEB_ORIGIN=https://localhost (the relay host is a build
# setting); RELAY is quillboard-relay. Needs openssl, Xvfb, curl, unshare.
set -eu

if [ "${QB_IDLE_IN_NS:-}" != 1 ]; then
  # A /tmp of its own: the X socket and lock files of this Xvfb stay apart
  # from the servers outside the namespace.
  exec unshare -n -m sh -c 'mount -t tmpfs -o mode=1777 qb-tmp /tmp &&
    exec env QB_IDLE_IN_NS=1 sh "$0" "$@"' "$0" "$@"
fi
ip link set lo up

BIN=$(realpath "$1")
RELAY=$(realpath "$2")
SECONDS_TO_WATCH=${3:-60}
WORK=$(mktemp -d /tmp/qb-idle-XXXXXX)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# A test CA and a certificate for localhost.
cd "$WORK"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
  -out ca.pem -days 2 -subj "/CN=idle test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout s.key -out s.csr \
  -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > s.ext
openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out s.pem -days 2 \
  -extfile s.ext 2>/dev/null
cat s.pem ca.pem > chain.pem

"$RELAY" --cert chain.pem --key s.key --listen 127.0.0.1:8443 \
  --public-origin https://localhost > relay.log 2>&1 &
PIDS="$PIDS $!"

Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 800x600x24 3> display.txt 2>/dev/null &
PIDS="$PIDS $!"
i=0
while [ ! -s display.txt ]; do
  i=$((i + 1))
  if [ $i -gt 200 ]; then
    echo "Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.05
done
DISPLAY=:$(cat display.txt)

mkdir home
env -i PATH="$PATH" HOME="$WORK/home" LANG=en_US.UTF-8 DISPLAY="$DISPLAY" \
  SSL_CERT_FILE="$WORK/ca.pem" "$BIN" --dashboard-port 28899 > program.out 2>&1 &
QB=$!
PIDS="$QB $PIDS"

# Wait until the relay channel is registered and the socket is up.
i=0
until curl -s http://127.0.0.1:28899/api/info | grep -q '"state":"relay"'; do
  i=$((i + 1))
  if [ $i -gt 300 ]; then
    echo "the program did not connect to the relay:" >&2
    cat program.out relay.log >&2
    exit 1
  fi
  sleep 0.1
done

sleep 5  # let start-up work settle
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$QB/stat"; }
c0=$(cpu)
sleep "$SECONDS_TO_WATCH"
c1=$(cpu)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$QB/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$QB/status")
anon=$(awk '/^RssAnon/ {print $2}' "/proc/$QB/status")
file=$(awk '/^RssFile/ {print $2}' "/proc/$QB/status")
pss=$(awk '/^Pss:/ {print $2}' "/proc/$QB/smaps_rollup")
dirty=$(awk '/^Private_Dirty:/ {print $2}' "/proc/$QB/smaps_rollup")
threads=$(awk '/^Threads/ {print $2}' "/proc/$QB/status")
state=$(curl -s http://127.0.0.1:28899/api/info | sed -n 's/.*"link":{"state":"\([a-z]*\)".*/\1/p')

echo "window: ${SECONDS_TO_WATCH} s, link at the end: ${state}, threads: ${threads}"
awk -v r="$rss" -v h="$hwm" -v a="$anon" -v f="$file" -v p="$pss" -v d="$dirty" 'BEGIN {
  printf "resident: %.1f MB (peak %.1f MB): private anonymous %.1f MB, file-backed %.1f MB; PSS %.1f MB; private dirty %.1f MB\n",
    r / 1024, h / 1024, a / 1024, f / 1024, p / 1024, d / 1024 }'
awk -v a="$c0" -v b="$c1" -v t="$ticks" -v s="$SECONDS_TO_WATCH" \
  'BEGIN { printf "CPU: %.2f s over the window (%.3f %% of one core)\n", (b - a) / t, 100 * (b - a) / t / s }'
