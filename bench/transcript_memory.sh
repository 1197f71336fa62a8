#!/usr/bin/env bash
# Pages per second and peak resident memory of casebind-documents writing the transcript of one
# large conversation (20,000 messages, 200 photos of 4032 x 3024, a video of 600 MiB; see
# transcript_memory.cpp), for this tree and for an earlier commit side by side, on one source.
# The earlier commit (BASE, by default the one before the transcripts read attachments page by
# page) is built by bench/base_build.sh.
#
# Usage: bench/transcript_memory.sh [--messages N] [--photos N] [--video-mib N] [--rounds N]
#        (BASE=COMMIT chooses the earlier commit; BASE=none runs this tree alone)
# The peak memory is each tool's own, as GNU time (/usr/bin/time) reports it.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${BASE:-230e89f}
build_lock=/tmp/casebind-build.lock

flock "$build_lock" cmake --preset bench >/dev/null
flock "$build_lock" cmake --build --preset bench --target casebind-documents bench_transcript_memory >/dev/null
programs=("after=$PWD/build/bench/src/documents/casebind-documents")

if [ "$base" != none ]; then
  programs=("before=$(BASE_COMMIT=$base bash bench/base_build.sh casebind-documents)" "${programs[@]}")
fi

build/bench/bench/bench_transcript_memory "$@" "${programs[@]}"
