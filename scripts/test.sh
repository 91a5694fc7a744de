#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test tier
# (unit, x11, net, gui, e2e), then the channel layer again under ThreadSanitizer,
# then each fuzz target for a few seconds on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
else
  sudo -n true 2>/dev/null && sudo bash scripts/install-deps.sh || bash scripts/install-deps.sh
fi

jobs=$(nproc)
build=${QB_BUILD_DIR:-$root/build}

# Formatting is part of the contract of every change.
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' 2>/dev/null || true)
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300

# The concurrency primitives, and the relay (its sockets move between event
# loops), once more under ThreadSanitizer.
tsan=${build}-tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SANITIZE=thread -DQB_WERROR=ON >/dev/null
cmake --build "$tsan" -j "$jobs" --target qb_core_channels_test qb_core_runtime_test app_tests \
  quillboard-relay relay_core_tests relay_process_tests
ctest --test-dir "$tsan" -j "$jobs" --output-on-failure --timeout 300 \
  -R '^(UnboundedQueue|Broadcast|ChangeSignal|Notify|ChannelStress|Runtime|RuntimeEnv|SpawnBlocking|BlockingPool|AppTest|RelayTest|RelayCommandLine|RelayHub|RelayLinkStore)\.'

# The fuzz targets (clang, ASan+UBSan), each for a short bounded time on a
# copy of its seed corpus, so they keep building and running; any crash or
# broken property fails the run. QB_FUZZ_SECONDS changes the time per target.
fuzz=${build}-fuzz
cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_WERROR=ON -DQB_FUZZ=ON \
  -DQB_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$fuzz" -j "$jobs" --target qb_fuzzers
bash tests/fuzz/run.sh "$fuzz/tests/fuzz" "${QB_FUZZ_SECONDS:-5}"
