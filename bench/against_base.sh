#!/usr/bin/env bash
# This tree's tool against an earlier commit's (bench/base_build.sh; BASE_COMMIT, default 230e89f),
# side by side in one run, each figure the median of ROUNDS runs (3 unless set) taken in turns,
# with peak resident memory, and the outputs compared byte for byte:
#   1. `casebind conversations --json` as a whole process on backups of LISTING_SIZES messages
#      (default "1000000 5000000") over LISTING_CHATS chats (default 20000);
#   2. `casebind messages` of one chat of CHAT_MESSAGES messages (default 1000000): records a second;
#   3. `casebind android-messages` of an export of ANDROID_SMS SMS and ANDROID_MMS MMS with media
#      (defaults 100000 and 10000: about 1 GB), with the bytes each way of reading takes.
# Inputs are written to a temporary folder (TMPDIR chooses it) and removed at the end.
#
# Usage: bench/against_base.sh   (small trial: LISTING_SIZES=100000 CHAT_MESSAGES=100000
#        ANDROID_SMS=10000 ANDROID_MMS=1000 ROUNDS=1 bench/against_base.sh)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
lock=/tmp/casebind-build.lock
rounds=${ROUNDS:-3}
listing_sizes=${LISTING_SIZES:-"1000000 5000000"}
listing_chats=${LISTING_CHATS:-20000}
chat_messages=${CHAT_MESSAGES:-1000000}

cd "$repo"
flock "$lock" cmake --preset bench >/dev/null
flock "$lock" cmake --build --preset bench --target casebind bench_conversation_listing bench_android_export >/dev/null
tool="$repo/build/bench/src/cli/casebind"
base=$(bash "$here/base_build.sh")
bench="$repo/build/bench/bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/casebind_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# compare NAME ARGS...: runs the earlier and this tool with ARGS in turns; checks that their
# outputs are equal; sets base_s, new_s (medians), base_mib, new_mib (largest peaks) and lines.
compare() {
  local name=$1
  shift
  local which
  for _ in $(seq "$rounds"); do
    for which in base new; do
      local program=$tool
      [ "$which" = base ] && program=$base
      /usr/bin/time -f "%e %M" -o "$work/$name-$which.time" "$program" "$@" >"$work/$name-$which.out" 2>/dev/null
      cat "$work/$name-$which.time" >>"$work/$name-$which.all"
    done
  done
  cmp -s "$work/$name-base.out" "$work/$name-new.out" || { echo "$name: outputs DIFFER"; exit 1; }
  base_s=$(cut -d' ' -f1 "$work/$name-base.all" | median)
  new_s=$(cut -d' ' -f1 "$work/$name-new.all" | median)
  base_mib=$(cut -d' ' -f2 "$work/$name-base.all" | sort -g | tail -1 | awk '{ printf "%.0f", $1 / 1024 }')
  new_mib=$(cut -d' ' -f2 "$work/$name-new.all" | sort -g | tail -1 | awk '{ printf "%.0f", $1 / 1024 }')
  lines=$(wc -l <"$work/$name-new.out")
}
report() {  # LABEL
  printf '%-44s earlier %7s s %6s MiB   now %7s s %6s MiB   %s x faster, output equal\n' \
    "$1" "$base_s" "$base_mib" "$new_s" "$new_mib" "$(ratio "$base_s" "$new_s")"
}

echo "rounds: $rounds; load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== Conversation listing as a whole process (casebind conversations --json)"
for size in $listing_sizes; do
  "$bench/bench_conversation_listing" --messages "$size" --chats "$listing_chats" --keep "$work/listing-$size" >/dev/null
  cat "$work/listing-$size/3d/"* >/dev/null
  compare "listing-$size" conversations "$work/listing-$size" --json
  report "$size messages over $listing_chats chats"
  rm -rf "$work/listing-$size"
done

echo
echo "== One long conversation (casebind messages)"
"$bench/bench_conversation_listing" --messages "$chat_messages" --chats 1 --keep "$work/chat" >/dev/null
cat "$work/chat/3d/"* >/dev/null
compare chat messages "$work/chat" --chat 1
report "one chat of $chat_messages messages"
echo "records a second: earlier $(awk -v n="$lines" -v s="$base_s" 'BEGIN { printf "%.0f", n / s }'), now $(awk -v n="$lines" -v s="$new_s" 'BEGIN { printf "%.0f", n / s }') ($lines records; goal: at least 200000, peak at most 100 MiB)"
rm -rf "$work/chat"

echo
echo "== Android export (casebind android-messages)"
python3 "$here/android_export_generator.py" "$work/export.xml" --sms "${ANDROID_SMS:-100000}" --mms "${ANDROID_MMS:-10000}" >/dev/null
cat "$work/export.xml" >/dev/null
compare android android-messages "$work/export.xml"
report "export of $(awk -v b="$(stat -c %s "$work/export.xml")" 'BEGIN { printf "%.0f", b / 1048576 }') MiB"
echo "time saved: $(awk -v a="$base_s" -v b="$new_s" 'BEGIN { printf "%.0f", 100 * (a - b) / a }') % (goal: at least 25 %)"
read -r _ once _ twice _ size _ held < <("$bench/bench_android_export" reads "$work/export.xml")
echo "bytes read: one-pass $(ratio "$once" "$size") x the export's size (of which its held lines, read back: $(ratio "$held" "$size") x), two-pass $(ratio "$twice" "$size") x (goal: the export read once)"
echo
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
