#!/bin/sh
# Paste latency on two CPUs and on one busy CPU: paste_bench (its own Xvfb,
# xclip and xdotool included) held by taskset to CPUs A and B, then to A
# alone with a busy loop of ours on A too. The busy loop is started here and
# ended by its pid.
#
#   sh bench/paste/run.sh PASTE_BENCH [N=300] [ROUNDS=3] [CPU_A=6] [CPU_B=7]
set -eu
bench=${1:?usage: run.sh PASTE_BENCH [N] [ROUNDS] [CPU_A] [CPU_B]}
n=${2:-300}
rounds=${3:-3}
a=${4:-6}
b=${5:-7}

echo "==== two CPUs ($a,$b), nothing else of ours on them"
QB_BENCH_CPUS_NOTE="CPUs $a,$b" taskset -c "$a,$b" "$bench" latency "$n" "$rounds"

echo "==== one busy CPU ($a): a busy loop on it the whole time"
taskset -c "$a" sh -c 'while :; do :; done' &
busy=$!
trap 'kill "$busy" 2>/dev/null || true' EXIT INT TERM
QB_BENCH_CPUS_NOTE="CPU $a, busy" taskset -c "$a" "$bench" latency "$n" "$rounds"
kill "$busy"
wait "$busy" 2>/dev/null || true
trap - EXIT INT TERM
