#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs each fuzz target over its committed seeds and a fixed number of mutated inputs,
# from a fixed seed, as a regression check. New inputs go to a scratch folder only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${WINSAT_FUZZ_RUNS:-20000}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Each folder of seeds is one target.
for corpus in "$root"/tests/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  mkdir -p "$scratch/$target"
  if ! (cd "$scratch" && "$root/build/fuzz/${target}_fuzzer" -runs="$runs" -seed=1 -print_final_stats=1 \
        "$scratch/$target" "$root/tests/fuzz/corpus/$target" >"$scratch/$target.log" 2>&1); then
    tail -40 "$scratch/$target.log"
    echo "fuzz: $target found a fault; its input is in the log above"
    exit 1
  fi
  echo "fuzz: $target: $(grep -o 'DONE.*' "$scratch/$target.log" | head -1)"
done
