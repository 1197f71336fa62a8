#!/usr/bin/env bash
# Builds a tool of an earlier commit (the first argument: casebind, the default, or
# casebind-documents; BASE_COMMIT, default 230e89f: before the media, listing, long-chat and
# one-pass Android changes) in build/bench-base, optimised as the
# benchmarks' own build is, and prints the tool's path. The commit's tree is exported, not checked
# out, so the work tree is left as it is; a second run reuses the build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
target=${1:-casebind}
case "$target" in
  casebind) program=src/cli/casebind ;;
  casebind-documents) program=src/documents/casebind-documents ;;
  *) echo "base_build.sh: no such tool: $target" >&2; exit 2 ;;
esac
commit=$(git -C "$repo" rev-parse --verify "${BASE_COMMIT:-230e89f}^{commit}")
out="$repo/build/bench-base"
src="$out/src"
build="$out/build"
lock=/tmp/casebind-build.lock

if [ "$(cat "$out/commit" 2>/dev/null)" != "$commit" ]; then
  rm -rf "$out"
  mkdir -p "$src"
  git -C "$repo" archive "$commit" | tar -x -C "$src"
  echo "$commit" >"$out/commit.pending"
fi
flock "$lock" cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCASEBIND_SANITIZE=OFF \
  -DCASEBIND_BUILD_TESTS=OFF >/dev/null
flock "$lock" cmake --build "$build" --target "$target" >/dev/null
[ -f "$out/commit.pending" ] && mv "$out/commit.pending" "$out/commit"
echo "$build/$program"
