#!/usr/bin/env bash
# Pages per second and peak resident memory of casebind-documents writing the transcript of one
# large conversation (20,000 messages, 200 photos of 4032 x 3024, a video of 600 MiB; see
# transcript_memory.cpp), for this tree and for an earlier commit side by side, on one source.
# The earlier commit (BASE, by default the one before the transcripts read attachments page by
# page) is exported into build/bench-base/src and built optimised in build/bench-base/build.
#
# Usage: bench/transcript_memory.sh [--messages N] [--photos N] [--video-mib N]
#        (BASE=COMMIT chooses the earlier commit; BASE=none runs this tree alone)
set -euo pipefail
cd "$(dirname "$0")/.."
base=${BASE:-230e89f}
build_lock=/tmp/casebind-build.lock

flock "$build_lock" cmake --preset bench >/dev/null
flock "$build_lock" cmake --build --preset bench --target casebind-documents bench_transcript_memory >/dev/null
programs=("after=$PWD/build/bench/src/documents/casebind-documents")

if [ "$base" != none ]; then
  earlier=build/bench-base
  commit=$(git rev-parse --verify "$base^{commit}")
  if [ "$(cat "$earlier/commit" 2>/dev/null || true)" != "$commit" ]; then
    rm -rf "$earlier/src"
    mkdir -p "$earlier/src"
    git archive "$commit" | tar -x -C "$earlier/src"
    echo "$commit" >"$earlier/commit"
  fi
  flock "$build_lock" cmake -S "$earlier/src" -B "$earlier/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCASEBIND_SANITIZE=OFF -DCASEBIND_BUILD_TESTS=OFF >/dev/null
  flock "$build_lock" cmake --build "$earlier/build" --target casebind-documents >/dev/null
  programs=("before=$PWD/$earlier/build/src/documents/casebind-documents" "${programs[@]}")
fi

build/bench/bench/bench_transcript_memory "$@" "${programs[@]}"
