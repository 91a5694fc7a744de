#!/bin/sh
# Runs benchmarks of bench/README.md from a build folder configured with
# -DQB_BUILD_BENCH=ON, each with three repetitions and its baselines, and
# prints their reports (load average included).
#
#   sh bench/run_sections.sh BUILD [fanout|peercheck|history|ai|hotkey|pages|phone_page|phone_lists|phone_page_trace ...]
#
# With no section named, runs them all but phone_page_trace (a browser trace
# of the phone page's first visits, QB_BENCH_TRACE of them, 10 by default). The pages need the build's
# quillBOARD; the phone page also quillboard-relay, phone_sim and the built
# phone page (targets quillBOARD quillboard-relay phone_sim qb_phone_page).
set -eu
build=${1:?usage: run_sections.sh BUILD [section ...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
[ $# -gt 0 ] || set -- fanout peercheck history ai hotkey pages phone_page phone_lists
for section in "$@"; do
  echo "==== $section ($(date -u '+%Y-%m-%d %H:%M:%S UTC'))"
  case $section in
    fanout) "$build/bench/dashboard/events_fanout_bench" 120 1000 3 ;;
    peercheck) "$build/bench/dashboard/peer_check_bench" 200 2000 2000 3 ;;
    history) "$build/bench/phone_link/large_history_bench" 3 ;;
    ai) "$build/bench/ai/ai_rewrite_bench" 1000 3 ;;
    hotkey) "$build/bench/selection/hotkey_bench" 300 3 ;;
    pages)
      QB_BIN="$build/src/main/quillBOARD" \
        sh "$root/tests/integration/phone_link/in_netns.sh" node "$root/bench/pages/page_load_bench.mjs" ;;
    phone_page|phone_page_trace)
      [ "$section" = phone_page ] || export QB_BENCH_TRACE="${QB_BENCH_TRACE:-10}"
      QB_BIN="$build/src/main/quillBOARD" QB_RELAY_BIN="$build/relay/quillboard-relay" \
        QB_PHONE_SIM="$build/tests/support/phone_sim/phone_sim" \
        QB_RELAY_HOSTS="${QB_RELAY_HOSTS:-relay.quillboard.invalid}" \
        QB_MACHINE_KEY_LABEL="${QB_MACHINE_KEY_LABEL:-qBoArD-cfg}" QB_PHONE_DIR="$build/web/phone" \
        sh "$root/tests/integration/phone_link/in_netns.sh" node --experimental-websocket \
        "$root/bench/phone_page/page_bench.mjs" ;;
    phone_lists)
      QB_PHONE_DIR="$build/web/phone" QB_LABELS_JS="$build/generated/protocol/labels.js" \
        QB_OPS_JS="$build/generated/protocol/ops.js" node "$root/bench/phone_page/lists_bench.mjs" ;;
    *) echo "unknown section: $section" >&2; exit 2 ;;
  esac
done
