#!/usr/bin/env bash
# Time of `casebind package --all` on a plain backup of about 1 GB (a messages database of
# 300,000 messages and 2,000 incompressible attachment files), against `zip -6 -r` over the same
# backup folder: the same bytes through the same Deflate level, one thread each.
#
# Usage: bench/package_throughput.sh [generator options: --messages N --chats N --attachments N
#        --attachment-kib N]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
lock=/tmp/casebind-build.lock

cd "$repo"
flock "$lock" cmake --preset bench -S "$repo" >/dev/null
flock "$lock" cmake --build "$repo/build/bench" --target casebind bench_package_fixture >/dev/null
tool="$repo/build/bench/src/cli/casebind"
generator="$repo/build/bench/bench/bench_package_fixture"

work=$(mktemp -d "${TMPDIR:-/tmp}/casebind_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT
backup="$work/backup/00008110-BENCH0000000001"
mkdir -p "$work/zip"

"$generator" "$backup" "$@"
# Both start from the system's file cache.
tar -cf - -C "$backup" . >/dev/null

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

start=$(now)
package=$("$tool" package "$backup" --all --client Bench --out "$work/package" 2>"$work/package.log")
package_s=$(minus "$(now)" "$start")

start=$(now)
(cd "$backup" && zip -6 -r -q -D "$work/zip/backup.zip" .)
zip_s=$(minus "$(now)" "$start")

"$tool" verify "$package" >/dev/null

echo "source backup:        $(mib "$(du -sb "$backup" | cut -f1)") MiB"
echo "casebind package:     $package_s s  ($(mib "$(stat -c %s "$package")") MiB, $(unzip -Z1 "$package" | wc -l) members)"
echo "zip -6 -r:            $zip_s s  ($(mib "$(stat -c %s "$work/zip/backup.zip")") MiB, $(unzip -Z1 "$work/zip/backup.zip" | wc -l) members)"
echo "ratio package / zip:  $(awk -v a="$package_s" -v b="$zip_s" 'BEGIN { printf "%.2f", a / b }')"
