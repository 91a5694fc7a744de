#!/usr/bin/env bash
# Includes only point down: an area of src/ may include itself and the areas
# below it, never one above. The order is the one in src/CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t order < <(sed -n '/^foreach(area/,/)$/p' src/CMakeLists.txt |
  tr -s ' ()\n' '\n' | grep -vE '^(foreach|area|)$')
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

status=0
while IFS= read -r file; do
  area=${file#src/}
  area=${area%%/*}
  [ -n "${rank[$area]+x}" ] || { echo "$file: area '$area' is not listed in src/CMakeLists.txt"; status=1; continue; }
  while IFS=: read -r line target; do
    used=${target%%/*}
    [ -n "${rank[$used]+x}" ] || continue  # generated headers and outside folders
    if ((rank[$used] > rank[$area])); then
      echo "$file:$line: $area includes $target from the higher area $used"
      status=1
    fi
  done < <(grep -noE '^#include "[^"]+"' "$file" | sed -E 's/:#include "/:/; s/"$//')
done < <(find src -name '*.cpp' -o -name '*.hpp' -o -name '*.in' | sort)

# The relay service builds on the base and the protocol alone.
while IFS=: read -r file line target; do
  used=${target%%/*}
  case $used in core | protocol | relay) ;; *)
    echo "$file:$line: relay/ includes $target"
    status=1
    ;;
  esac
done < <(grep -noE '^#include "[^"]+/[^"]+"' relay/*.cpp relay/*.hpp | sed -E 's/:#include "/:/; s/"$//')

((status == 0)) && echo "layers: every include points down (${order[*]})"
exit $status
