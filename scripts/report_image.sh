#!/usr/bin/env bash
# Makes docs/nuvix_slot_report.png: runs the command that docs/nuvix_slot.md shows under
# "A picture of the run", then has headless chromium take a picture of the page it wrote.
# Usage: scripts/report_image.sh [BUILD_DIR]   (default build; needs bin/nuvix-slot and chromium)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
slot="$build/bin/nuvix-slot"
[[ -x "$slot" ]] || { echo "report_image: $slot not found; build first" >&2; exit 1; }
command -v chromium >/dev/null || { echo "report_image: chromium is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$root"
"$slot" run examples/checkpoint --dir "$work/run" --at 3:suspend --at 5:resume --kill-at 8 \
  --restart --report "$work/run.html" -- --trickle 4 >/dev/null

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync "--user-data-dir=$work/profile")
# Its sandbox refuses to start as root.
[[ "$(id -u)" == 0 ]] && flags+=(--no-sandbox)
HOME="$work" chromium "${flags[@]}" --hide-scrollbars --window-size=1010,1250 \
  "--screenshot=$root/docs/nuvix_slot_report.png" "$work/run.html" 2>/dev/null
echo "wrote docs/nuvix_slot_report.png"
