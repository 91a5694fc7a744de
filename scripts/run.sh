#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
else
  sudo -n true 2>/dev/null && sudo bash scripts/install-deps.sh || bash scripts/install-deps.sh
fi
build=${QB_BUILD_DIR:-$PWD/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillBOARD quillboard-relay 2>/dev/null ||
  cmake --build "$build" -j "$(nproc)" --target quillBOARD
exec "$build/src/main/quillBOARD" "$@"
