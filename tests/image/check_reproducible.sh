#!/usr/bin/env bash
# Builds the image from two copies of the source tree in folders of different depth and
# checks that both, and the image already built here, are the same bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
reference="$root/build/image/winsat-rerun.exe"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for copy in "$scratch/a" "$scratch/somewhere/much/deeper/b"; do
  mkdir -p "$copy"
  (cd "$root" && tar --exclude=./build --exclude=./.git -cf - .) | tar -xf - -C "$copy"
  cmake --preset image -S "$copy" >/dev/null
  cmake --build "$copy/build/image" >/dev/null
done

status=0
for built in "$scratch/a/build/image/winsat-rerun.exe" "$scratch/somewhere/much/deeper/b/build/image/winsat-rerun.exe"; do
  if cmp -s "$reference" "$built"; then
    echo "same bytes: ${built#"$scratch"/}"
  else
    echo "DIFFERENT: ${built#"$scratch"/} ($(sha256sum <"$built" | cut -c1-16) vs $(sha256sum <"$reference" | cut -c1-16))"
    status=1
  fi
done
exit $status
