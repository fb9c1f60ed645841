#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the image and the release zip from two copies of the source tree in folders of
# different depth and checks that both give the same bytes as the ones already made here.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# The zip's name comes from where the release is made.
zip_name=$(cd "$root/release" && python3 -c 'import os, package; print(os.path.basename(package.archive_path(package.version_and_date()[0])))')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

copies=("$scratch/a" "$scratch/somewhere/much/deeper/b")
for copy in "${copies[@]}"; do
  mkdir -p "$copy"
  (cd "$root" && tar --exclude=./build --exclude=./dist --exclude=./.git -cf - .) | tar -xf - -C "$copy"
  cmake --preset image -S "$copy" >/dev/null
  cmake --build "$copy/build/image" >/dev/null
  "$copy/script/release" >/dev/null
done

status=0
for copy in "${copies[@]}"; do
  for made in build/image/winsat-rerun.exe "dist/$zip_name"; do
    if cmp -s "$root/$made" "$copy/$made"; then
      echo "same bytes: ${copy#"$scratch"/}/$made"
    else
      echo "DIFFERENT: ${copy#"$scratch"/}/$made ($(sha256sum <"$copy/$made" | cut -c1-16) vs $(sha256sum <"$root/$made" | cut -c1-16))"
      status=1
    fi
  done
done
exit $status
