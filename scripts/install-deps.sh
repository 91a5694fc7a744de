#!/usr/bin/env bash
# Installs every Debian and npm package that building, running and testing need.
# Idempotent: packages already present are skipped. As root it runs apt-get;
# otherwise it prints the command to run and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-format git
  # libraries
  libboost1.81-dev nlohmann-json3-dev libcli11-dev libfmt-dev libsodium-dev libssl-dev
  libcurl4-openssl-dev zlib1g-dev libarchive-dev libqrencode-dev libpng-dev libdeflate-dev libisal-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libxcb1-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-keysyms1-dev libx11-dev libglib2.0-dev
  # tests and benchmarks; clang 19 builds the fuzz targets (clang 14 cannot
  # compile std::expected with libstdc++ 12), its runtime has libFuzzer
  libgtest-dev libgmock-dev libbenchmark-dev clang-19 libclang-rt-19-dev
  xvfb xauth xdotool xclip xsel x11-xkb-utils dbus dbus-bin libayatana-appindicator3-1 librsvg2-bin zbar-tools iproute2 util-linux procps openssl curl ca-certificates
  # update archives made at test time (7zz: LZMA, LZMA2, BCJ, BCJ2, Delta)
  7zip
  # the phone page: OpenCC's character tables and opencc_dict to read them; the browser of its tests
  opencc libopencc-data libopencc1.1 chromium
)
# The paste benchmark's real photograph (46 MB of wallpapers): only when asked.
if [ "${QB_BENCH_DEPS:-0}" = 1 ]; then debs+=(mate-backgrounds); fi
command -v node >/dev/null 2>&1 || debs+=(nodejs)
command -v npm >/dev/null 2>&1 || debs+=(npm)

missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing Debian packages; run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

# npm packages of the tests and the phone page, pinned in their package.json files.
for dir in tests/e2e web bench/relay/node-relay; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package.json" -nt "$dir/node_modules" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error 2>/dev/null || npm install --no-audit --no-fund --loglevel=error)
      touch "$dir/node_modules"
    fi
  fi
done
