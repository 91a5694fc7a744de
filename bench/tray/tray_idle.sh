#!/bin/sh
# Idle cost of the program with its tray up: memory (VmRSS, PSS, private
# pages from /proc/PID/smaps_rollup) and wake-ups per minute (context
# switches of all its threads), first with no window ever opened, then after
# the dashboard window was opened and closed again. The tray host is the
# tests' stand-in on a private session bus; no network (the link stays
# offline and retries with back-off, as on a machine without a connection).
#
#   tray_idle.sh QUILLBOARD SNI_WATCHER CLOSE_WINDOW [SECONDS]
#
# SNI_WATCHER is tests/integration/tray/sni_watcher, CLOSE_WINDOW is
# bench/tray/close_window. Needs Xvfb, dbus-run-session, unshare.
set -eu

if [ "${QB_TRAY_IN_NS:-}" != 1 ]; then
  # A /tmp of its own: the X socket and lock files of this Xvfb stay apart
  # from the servers outside the namespace.
  exec unshare -n -m sh -c 'mount -t tmpfs -o mode=1777 qb-tmp /tmp &&
    exec env QB_TRAY_IN_NS=1 dbus-run-session -- sh "$0" "$@"' "$0" "$@"
fi
ip link set lo up

BIN=$(realpath "$1")
WATCHER=$(realpath "$2")
CLOSE=$(realpath "$3")
WINDOW_SECONDS=${4:-60}
WORK=$(mktemp -d /tmp/qb-tray-idle-XXXXXX)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
cd "$WORK"

# Waits (up to 30 s) until the command succeeds.
wait_until() {
  i=0
  until "$@"; do
    i=$((i + 1))
    if [ $i -gt 600 ]; then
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

mkfifo to-watcher
"$WATCHER" < to-watcher > watcher.out 2>&1 &
PIDS="$PIDS $!"
exec 4> to-watcher
wait_until grep -q ready watcher.out

mkdir home
env -i PATH="$PATH" HOME="$WORK/home" TMPDIR="$WORK" LANG=en_US.UTF-8 DISPLAY="$DISPLAY" \
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" NO_AT_BRIDGE=1 \
  "$BIN" --dashboard-port 28899 > program.out 2>&1 &
QB=$!
PIDS="$QB $PIDS"
wait_until grep -q registered watcher.out
LOG="$WORK/home/.config/quillBOARD/logs/quillBOARD-$(date +%y%m%d).log"

# Context switches per thread, "tid count" lines.
switches() {
  for t in /proc/$QB/task/*; do
    awk -v t="${t##*/}" '/ctxt_switches/ { n += $2 } END { print t, n }' "$t/status" 2>/dev/null
  done
}
measure() {
  switches > s0.txt
  sleep "$WINDOW_SECONDS"
  switches > s1.txt
  # Threads that ended meanwhile are left out; new ones count from zero.
  wakeups=$(awk 'NR == FNR { a[$1] = $2; next } { n += $2 - ($1 in a ? a[$1] : 0) } END { print n }' s0.txt s1.txt)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$QB/status")
  awk -v rss="$rss" -v w="$wakeups" -v secs="$WINDOW_SECONDS" -v what="$1" '
    /^Pss:/ { pss = $2 }
    /^Private_Clean:/ { pc = $2 }
    /^Private_Dirty:/ { pd = $2 }
    END {
      printf "%s: VmRSS %.1f MB, PSS %.1f MB, private %.1f MB (dirty %.1f MB, clean %.1f MB), wake-ups %.0f/min\n",
        what, rss / 1024, pss / 1024, (pc + pd) / 1024, pd / 1024, pc / 1024, w * 60 / secs
    }' "/proc/$QB/smaps_rollup"
  echo "threads: $(awk '/^Threads/ {print $2}' /proc/$QB/status)"
}

# With QB_TRAY_SMAPS=1: where the private dirty pages are, by kind of
# mapping (heap, malloc's thread arenas, thread stacks, each library's
# relocated and written data), the biggest first.
breakdown() {
  [ -n "${QB_TRAY_SMAPS:-}" ] || return 0
  cp "/proc/$QB/smaps" smaps.txt
  echo "private dirty by kind, $1:"
  sort_kinds smaps.txt kinds | sort -rn | awk '{ printf "  %6d kB  ", $1; $1 = ""; print substr($0, 2) }'
  echo "  of the mapped files, the most:"
  sort_kinds smaps.txt files | sort -rn | head -8 | awk '{ printf "    %6d kB  %s\n", $1, $2 }'
}
sort_kinds() {
  awk -v what="$2" '
    /^[0-9a-f]+-[0-9a-f]+ / { name = $6; kind = ""; arena = ($1 ~ /^[0-9a-f]*000000-/)
      if (name == "[heap]") kind = "heap"
      else if (name == "[stack]") kind = "main thread stack"
      else if (name != "") kind = name
      next }
    /^Size:/ { if (kind == "") {
      if ($2 == 8192) kind = "thread stacks"
      else if (arena && $2 <= 65536) kind = "malloc thread arenas"
      else kind = "other anonymous" } }
    /^Private_Dirty:/ { d[kind] += $2; if (kind ~ /^\//) { files += $2; n[kind] = 1 } }
    END {
      nfiles = 0; for (k in n) nfiles++
      for (k in d) {
        if (what == "kinds" && k !~ /^\// && d[k] > 0) print d[k], k
        if (what == "files" && k ~ /^\// && d[k] > 0) print d[k], k
      }
      if (what == "kinds") print files, "mapped files (" nfiles " with dirty pages: relocations, data)"
    }' "$1"
}

sleep 5  # start-up settles
measure "tray, no window yet"
breakdown "no window yet"

# Open Dashboard is the third entry of the menu's layout.
echo layout >&4
wait_until grep -q '"items"' watcher.out
ID=$(grep '"items"' watcher.out | sed 's/.*"id":\([0-9]*\),"type":null,"label":"Open Dashboard".*/\1/')
echo "click $ID" >&4
wait_until grep -q "INFO: quillBOARD window opened" "$LOG"
# The program's web processes (children, or grandchildren through a sandbox launcher).
webs() {
  n=0
  for c in $(pgrep -P "$QB"); do
    for p in $c $(pgrep -P "$c"); do
      grep -q '^Name:.*WebKitWebProces' "/proc/$p/status" 2>/dev/null && n=$((n + 1))
    done
  done
  echo $n
}
wait_until test "$(webs)" -gt 0
sleep 5  # the page loads
open_rss=$(awk '/^VmRSS/ {print $2}' "/proc/$QB/status")
open_priv=$(awk '/^Private_(Clean|Dirty):/ { n += $2 } END { print n }' "/proc/$QB/smaps_rollup")
echo "window open: VmRSS $((open_rss / 1024)) MB, private $((open_priv / 1024)) MB (the web processes not counted)"

"$CLOSE" "quillBOARD"
wait_until grep -q "INFO: quillBOARD window closed" "$LOG"
wait_until test "$(webs)" -eq 0
sleep 5
measure "after the window was opened and closed"
breakdown "after the window closed"
