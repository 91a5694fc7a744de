#!/bin/sh
# Idle cost of the program with its tray up, next to its floor, in the same
# run: the floor (tray_floor: a bare GTK program with the same tray library,
# menu and a loopback listener), then the program with no window ever
# opened, then the program after its dashboard window was opened and closed.
# Each state: memory from /proc/PID/status and /proc/PID/smaps_rollup
# (VmRSS, private dirty), threads, context switches per second of all its
# threads over SECONDS, then system calls per second over SECONDS/2 (strace
# -f -c, in a window of its own so the tracing does not inflate the
# switches). The tray host is the tests' stand-in on a private session bus;
# no network (the link stays offline and retries with back-off, as on a
# machine without a connection). Prints one "row" line per state and round,
# then min / median / max and the ratio to the floor from the same round.
#
#   tray_idle.sh QUILLBOARD SNI_WATCHER CLOSE_WINDOW TRAY_FLOOR [SECONDS] [ROUNDS]
#
# SNI_WATCHER and CLOSE_WINDOW are from tests/integration/tray, TRAY_FLOOR
# from bench/tray. Needs Xvfb, dbus-run-session, unshare, strace.
set -eu

if [ "${QB_TRAY_IN_NS:-}" != 1 ]; then
  # An X socket folder of its own, so this Xvfb's socket stays apart from the
  # servers outside the namespace (their lock files in /tmp still keep the
  # display numbers apart). Not all of /tmp: the build under test may live
  # there.
  exec unshare -n -m sh -c 'if [ -d /tmp/.X11-unix ]; then
      mount -t tmpfs -o mode=1777 qb-x11 /tmp/.X11-unix || exit 1; fi &&
    exec env QB_TRAY_IN_NS=1 dbus-run-session -- sh "$0" "$@"' "$0" "$@"
fi
ip link set lo up

BIN=$(realpath "$1")
WATCHER=$(realpath "$2")
CLOSE=$(realpath "$3")
FLOOR=$(realpath "$4")
WINDOW_SECONDS=${5:-30}
ROUNDS=${6:-3}
WORK=$(mktemp -d /tmp/qb-tray-idle-XXXXXX)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
cd "$WORK"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# Waits (up to 60 s) until the command succeeds.
wait_until() {
  i=0
  until "$@"; do
    i=$((i + 1))
    if [ $i -gt 1200 ]; then
      echo "timed out: $*" >&2
      for f in "$WORK"/*.out; do echo "== $f" >&2; tail -n 5 "$f" >&2; done
      exit 1
    fi
    sleep 0.05
  done
}

Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3> display.txt 2>/dev/null &
PIDS="$PIDS $!"
wait_until test -s display.txt
export DISPLAY=:$(cat display.txt)

# Context switches per thread now, "tid count" lines.
switches() {
  for t in /proc/$1/task/*; do
    awk -v t="${t##*/}" '/ctxt_switches/ { n += $2 } END { print t, n }' "$t/status" 2>/dev/null
  done
}
# One row: STATE ROUND rss_kB private_dirty_kB threads switches/s syscalls/s
measure() {
  pid=$1
  switches "$pid" > s0.txt
  sleep "$WINDOW_SECONDS"
  switches "$pid" > s1.txt
  # Threads that ended meanwhile are left out; new ones count from zero.
  cs=$(awk 'NR == FNR { a[$1] = $2; next } { n += $2 - ($1 in a ? a[$1] : 0) } END { print n + 0 }' s0.txt s1.txt)
  half=$((WINDOW_SECONDS / 2))
  # (A background job of this shell ignores SIGINT: strace stops at TERM.)
  timeout -s TERM "$half" strace -f -qq -c -o strace.txt -p "$pid" 2>/dev/null || true
  calls=$(awk '/total/ { print $4 }' strace.txt)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
  pd=$(awk '/^Private_Dirty:/ { print $2 }' "/proc/$pid/smaps_rollup")
  echo "row $2 $3 $rss $pd $threads $(awk -v c="$cs" -v s="$WINDOW_SECONDS" 'BEGIN { printf "%.2f", c / s }') $(awk -v c="${calls:-0}" -v s="$half" 'BEGIN { printf "%.1f", c / s }')"
}

start_watcher() {
  rm -f to-watcher watcher.out
  mkfifo to-watcher
  "$WATCHER" < to-watcher > watcher.out 2>&1 &
  WATCHER_PID=$!
  PIDS="$PIDS $WATCHER_PID"
  exec 4> to-watcher
  wait_until grep -q ready watcher.out
}
stop_watcher() {
  exec 4>&-
  kill "$WATCHER_PID" 2>/dev/null || true
  wait "$WATCHER_PID" 2>/dev/null || true
}

# The program's window processes.
window_children() {
  for c in $(pgrep -P "$1"); do
    tr '\0' ' ' < "/proc/$c/cmdline" 2>/dev/null | grep -q -- '--window-child' && echo "$c"
  done
  return 0
}

round=1
while [ $round -le "$ROUNDS" ]; do
  # The floor.
  start_watcher
  env -i PATH="$PATH" HOME="$WORK" LANG=en_US.UTF-8 DISPLAY="$DISPLAY" \
    DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" NO_AT_BRIDGE=1 \
    "$FLOOR" 28898 > floor.out 2>&1 &
  F=$!
  PIDS="$F $PIDS"
  wait_until grep -q registered watcher.out
  sleep 5
  measure $F floor $round
  kill $F; wait $F 2>/dev/null || true
  stop_watcher

  # The program.
  start_watcher
  rm -rf home; mkdir home
  env -i PATH="$PATH" HOME="$WORK/home" TMPDIR="$WORK" LANG=en_US.UTF-8 DISPLAY="$DISPLAY" \
    DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" NO_AT_BRIDGE=1 \
    "$BIN" --dashboard-port 28899 > program.out 2>&1 &
  QB=$!
  PIDS="$QB $PIDS"
  wait_until grep -q registered watcher.out
  LOG="$WORK/home/.config/quillBOARD/logs/quillBOARD-$(date +%y%m%d).log"
  sleep 5
  measure $QB idle $round

  # Open Dashboard from the menu; the page loads; the window closes as a
  # window manager would close it.
  echo layout >&4
  wait_until grep -q '"items"' watcher.out
  ID=$(grep '"items"' watcher.out | tail -n 1 | sed 's/.*"id":\([0-9]*\),"type":null,"label":"Open Dashboard".*/\1/')
  echo "click $ID" >&4
  wait_until grep -q "INFO: quillBOARD window opened" "$LOG"
  sleep 5
  W=$(window_children $QB)
  echo "window open: program VmRSS $(awk '/^VmRSS/ {print $2}' /proc/$QB/status) kB; window process VmRSS $(awk '/^VmRSS/ {print $2}' /proc/$W/status 2>/dev/null) kB"
  "$CLOSE" "quillBOARD"
  wait_until grep -q "INFO: quillBOARD window closed" "$LOG"
  wait_until test -z "$(window_children $QB)"
  grep -c libwebkit2gtk /proc/$QB/maps > webkit-maps.txt || true
  echo "after the window: WebKit mappings in the program: $(cat webkit-maps.txt)"
  sleep 5
  measure $QB after $round
  kill $QB; wait $QB 2>/dev/null || true
  stop_watcher
  round=$((round + 1))
done > rows.txt
cat rows.txt | grep -v '^row'

# min / median / max of each figure, and the program's ratio to the floor of
# its own round (medians of those ratios).
awk '
  $1 == "row" { v[$2, $3, "rss"] = $4 / 1024; v[$2, $3, "pd"] = $5 / 1024; v[$2, $3, "thr"] = $6
                v[$2, $3, "cs"] = $7; v[$2, $3, "sc"] = $8; if ($3 > n) n = $3 }
  function stat(state, key,   i, a, t, j) {
    for (i = 1; i <= n; i++) a[i] = v[state, i, key]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return sprintf("%.1f / %.1f / %.1f", a[1], a[int((n + 1) / 2)], a[n])
  }
  function ratio(state, key,   i, a, t, j) {
    for (i = 1; i <= n; i++) if (!v["floor", i, key]) return "(floor 0)"
    for (i = 1; i <= n; i++) a[i] = v[state, i, key] / v["floor", i, key]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return sprintf("%.2f (%.2f-%.2f)", a[int((n + 1) / 2)], a[1], a[n])
  }
  END {
    split("pd rss thr cs sc", keys, " ")
    names["pd"] = "private dirty MB"; names["rss"] = "VmRSS MB"; names["thr"] = "threads"
    names["cs"] = "context switches/s"; names["sc"] = "system calls/s"
    printf "| %s | floor | program, no window | ratio | program, after a window | ratio |\n", "min / median / max (" n " rounds)"
    print "|---|---|---|---|---|---|"
    for (k = 1; k <= 5; k++) {
      key = keys[k]
      printf "| %s | %s | %s | %s | %s | %s |\n", names[key], stat("floor", key), stat("idle", key),
        ratio("idle", key), stat("after", key), ratio("after", key)
    }
  }' rows.txt
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
