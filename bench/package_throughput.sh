#!/usr/bin/env bash
# The package build against `zip -6 -r`, in one run, side by side:
#   1. a plain backup of about 1 GB (a messages database of 300,000 messages and 2,000
#      incompressible attachment files): `casebind package --all` on every core and with --jobs 1,
#      and `zip -6 -r` over the same folder (times, sizes, speed-up);
#   2. its encrypted twin (same bytes, encrypted with small iteration counts): the package's time
#      against the plain one's; one real-cost pass-phrase derivation is timed on its own;
#   3. the same backup with a first attachment of 1.2 GB;
#   4. a backup with 400 attachments of text that Deflate shrinks (about 180 MiB), where the
#      compression itself is the work: on every core and with --jobs 1, against `zip -6 -r`, and
#      against the tool of an earlier commit (bench/base_build.sh);
#   5. a backup that looks like a phone's (MEDIA_MIB, default 870 MiB, of photos and video made
#      now by real encoders: JPEG by ImageMagick, HEIC by heif-enc, PNG screenshots, H.264 by
#      ffmpeg; a kind whose encoder is missing is left out, and said so): on every core, with
#      --jobs 2 and --jobs 1, against `zip -6 -r`. The two --jobs runs are pinned with taskset to
#      the two cores PIN_CORES names (default "0,1"), as on a machine of two cores, so that their
#      ratio does not depend on how many more cores this one has.
# The cases of 1, 2, 4 and 5 take turns over several rounds (ROUNDS, default 3), each reporting its
# median.
# Every run reports its peak resident memory and the peak use of its temporary folder (sampled
# every 0.1 s), and `casebind verify` checks every package.
#
# Usage: bench/package_throughput.sh [generator options: --messages N --chats N --attachments N
#        --attachment-kib N]   (LARGE_MIB=1200 sets the large attachment's size, MEDIA_MIB=870
#        the media mix's; MEDIA_ONLY=1 runs the media mix alone, for its --jobs ratio:
#        MEDIA_ONLY=1 MEDIA_MIB=400 ROUNDS=5 PIN_CORES=2,3 bench/package_throughput.sh)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
lock=/tmp/casebind-build.lock
large_mib=${LARGE_MIB:-1200}
media_mib=${MEDIA_MIB:-870}
media_only=${MEDIA_ONLY:-0}
pin_cores=${PIN_CORES:-0,1}

cd "$repo"
flock "$lock" cmake --preset bench -S "$repo" >/dev/null
flock "$lock" cmake --build "$repo/build/bench" --target casebind bench_package_fixture >/dev/null
tool="$repo/build/bench/src/cli/casebind"
generator="$repo/build/bench/bench/bench_package_fixture"
[ "$media_only" = 1 ] || base_tool=$(bash "$here/base_build.sh")

work=$(mktemp -d "${TMPDIR:-/tmp}/casebind_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT
plain="$work/plain/00008110-BENCH0000000001"
encrypted="$work/encrypted/00008110-BENCH0000000001"
large="$work/large/00008110-BENCH0000000001"
text="$work/text/00008110-BENCH0000000001"
media="$work/media/00008110-BENCH0000000001"
echo "bench pass phrase" >"$work/pass"

if [ "$media_only" != 1 ]; then
  "$generator" "$plain" "$@"
  "$generator" "$encrypted" "$@" --encrypt "bench pass phrase"
  "$generator" "$large" "$@" --first-attachment-mib "$large_mib"
  "$generator" "$text" "$@" --attachments 400 --attachment-kind text
fi

# Photos and video as a phone holds them, from real encoders: a handful of seeds, copied in turn
# into as many attachments as make MEDIA_MIB.
seeds="$work/seeds"
mkdir -p "$seeds"
# ImageMagick's own convert (a machine may put a stand-in of that name earlier on the path).
convert=/usr/bin/convert
[ -x "$convert" ] || convert=$(command -v magick || command -v convert || true)
missing=()
if [ -n "$convert" ]; then
  for i in 1 2 3 4 5 6; do  # camera photos, 12 MP
    "$convert" -seed "$i" -size 4032x3024 plasma:fractal -blur 0x1 -quality $((82 + 2 * i)) "$seeds/photo$i.jpg"
  done
  "$convert" -seed 7 -size 1170x2532 xc:white -fill gray95 -draw 'rectangle 0,0 1170,200' \
    -fill '#1B5E20' -draw 'roundrectangle 600,300 1100,420 30,30' -fill gray85 \
    -draw 'roundrectangle 60,500 700,650 30,30' "$seeds/screenshot1.png"
  "$convert" -seed 7 -size 1170x2532 plasma:white-gray80 -blur 0x2 "$seeds/screenshot2.png"
  if command -v heif-enc >/dev/null; then
    "$convert" -seed 8 -size 3024x2268 plasma:fractal -blur 0x1 "$work/heic-source.png"
    heif-enc -q 75 -o "$seeds/photo7.heic" "$work/heic-source.png" >/dev/null
    rm -f "$work/heic-source.png"
  else
    missing+=("HEIC (heif-enc)")
  fi
else
  missing+=("JPEG and PNG (ImageMagick)" "HEIC (needs ImageMagick)")
fi
if command -v ffmpeg >/dev/null; then
  for s in 8 12; do  # 1080p H.264 as a phone records it, with sensor noise
    ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t "$s" -vf noise=alls=12:allf=t \
      -c:v libx264 -preset veryfast -b:v 12M -pix_fmt yuv420p -movflags +faststart "$seeds/video$s.mp4"
  done
else
  missing+=("H.264 (ffmpeg)")
fi
media_attachments=$(find "$seeds" -type f -printf '%s\n' |
  awk -v m="$media_mib" '{ s += $1; n++ } END { if (n == 0) print 0; else { k = int(m * 1048576 * n / s + 0.999); print (k < n ? n : k) } }')
[ "$media_attachments" -gt 0 ] || { echo "no media encoder at all: install imagemagick and ffmpeg"; exit 1; }
"$generator" "$media" --messages 100000 --chats 60 "$@" --attachments "$media_attachments" --attachment-seeds "$seeds"

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Every run starts from the system's file cache, with no writing of an earlier step (the
# generator's backups, zip's unflushed archive) still pending on the disk.
warm() { tar -cf - -C "$1" . >/dev/null; sync; }

# measure NAME COMMAND...: runs with a temporary folder of its own; sets secs, rss_mib, temp_mib.
measure() {
  local name=$1
  shift
  local temp="$work/temp-$name"
  mkdir -p "$temp"
  (while :; do du -sb "$temp" 2>/dev/null | cut -f1; sleep 0.1; done) >"$work/$name.du" &
  local sampler=$!
  TMPDIR="$temp" /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err"
  # The sampler may be gone already (it once was, right after a run): its last figures stand.
  kill "$sampler" 2>/dev/null || echo "($name: the temporary-folder sampler had ended before the run did)"
  wait "$sampler" 2>/dev/null || true
  read -r secs rss_kib <"$work/$name.time"
  rss_mib=$(awk -v k="$rss_kib" 'BEGIN { printf "%.0f", k / 1024 }')
  temp_mib=$(mib "$(sort -n "$work/$name.du" | tail -1)")
}

# package NAME BACKUP [extra options]: builds and verifies; sets secs, rss_mib, temp_mib, size.
# PACKAGE_TOOL, when set, builds instead of this tree's tool; PIN, when set, runs it under
# `taskset -c PIN`.
package() {
  local name=$1 backup=$2
  shift 2
  warm "$backup"
  local pin=()
  [ -z "${PIN:-}" ] || pin=(taskset -c "$PIN")
  measure "$name" "${pin[@]}" "${PACKAGE_TOOL:-$tool}" package "$backup" --all --client "$name" --out "$work/out-$name" "$@"
  package_path=$(cat "$work/$name.out")
  size=$(stat -c %s "$package_path")
  "$tool" verify "$package_path" >"$work/$name.verify" || { echo "verify FAILED for $name"; cat "$work/$name.verify"; exit 1; }
  rm -f "$package_path"
}

line() { printf '%-40s %8s s  %9s MiB  peak RSS %5s MiB  peak temp %7s MiB%s\n' "$@"; }
# Each case's figures collect in files of their own, one line a round.
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
largest() { sort -g "$1" | tail -1; }
record() { echo "$secs" >>"$work/$1.times"; echo "$rss_mib" >>"$work/$1.rss"; echo "$temp_mib" >>"$work/$1.temp"; }

# The machine's speed drifts from minute to minute: the compared cases take turns, ROUNDS
# times (3 unless set), and each reports its median time (every time in brackets) and its largest
# memory and temporary-folder figures.
rounds=${ROUNDS:-3}
# against_zip NAME FOLDER: the package on every core and with --jobs 1, then zip -6 -r over the same
# folder; records NAME-all, NAME-one and NAME-zip, with the package's and zip's sizes in NAME.size
# and NAME-zip.size.
# With WITH_TWO=1, a pinned --jobs 2 run joins the --jobs 1 run, the two in turn first from round to
# round, both before zip: on a virtual machine that hands freed memory back to its host, the pages
# of a run right after zip's long one come back at a cost that a run right after a package does
# not pay, which alone once made --jobs 2 look slower than --jobs 1.
against_zip() {
  local name=$1 folder=$2 one_pin=${3:-}
  package "$name-all" "$folder"
  echo "$size" >"$work/$name.size"
  record "$name-all"
  local order=(one)
  if [ "${WITH_TWO:-0}" = 1 ]; then
    order=(one two)
    [ $((round % 2)) = 1 ] || order=(two one)
  fi
  for jobs in "${order[@]}"; do
    if [ "$jobs" = one ]; then
      PIN=$one_pin package "$name-one" "$folder" --jobs 1
    else
      PIN=$one_pin package "$name-two" "$folder" --jobs 2
    fi
    record "$name-$jobs"
  done
  warm "$folder"
  measure "$name-zip" sh -c "cd '$folder' && zip -6 -r -q -D '$work/$name.zip' ."
  stat -c %s "$work/$name.zip" >"$work/$name-zip.size"
  rm -f "$work/$name.zip"
  record "$name-zip"
}
for round in $(seq "$rounds"); do
  if [ "$media_only" != 1 ]; then
    against_zip plain "$plain"
    package encrypted "$encrypted" --password-file "$work/pass"
    enc_size=$size
    record enc
    against_zip text "$text"
    PACKAGE_TOOL=$base_tool package text-base "$text"
    record text-base
  fi
  WITH_TWO=1 against_zip media "$media" "$pin_cores"
done
report() {  # CASE LABEL SIZE
  line "$2" "$(median "$work/$1.times")" "$(mib "$3")" "$(largest "$work/$1.rss")" "$(largest "$work/$1.temp")" \
    "  ($(paste -sd' ' "$work/$1.times"))"
}
media_size=$(cat "$work/media.size") media_zip_size=$(cat "$work/media-zip.size")
if [ "$media_only" != 1 ]; then
  plain_size=$(cat "$work/plain.size") plain_zip_size=$(cat "$work/plain-zip.size")
  text_size=$(cat "$work/text.size") text_zip_size=$(cat "$work/text-zip.size")
  report plain-all "package, all cores ($(nproc))" "$plain_size"
  report plain-one "package, --jobs 1" "$plain_size"
  report plain-zip "zip -6 -r" "$plain_zip_size"
  report enc "package of the encrypted twin" "$enc_size"
  report text-all "text backup: package, all cores" "$text_size"
  report text-one "text backup: package, --jobs 1" "$text_size"
  report text-zip "text backup: zip -6 -r" "$text_zip_size"
  report text-base "text backup: earlier commit's tool" "$text_size"
fi
report media-all "media: package, all cores ($(nproc))" "$media_size"
report media-two "media: package, --jobs 2 (cores $pin_cores)" "$media_size"
report media-one "media: package, --jobs 1 (cores $pin_cores)" "$media_size"
report media-zip "media: zip -6 -r" "$media_zip_size"
media_all_s=$(median "$work/media-all.times") media_two_s=$(median "$work/media-two.times")
media_one_s=$(median "$work/media-one.times") media_zip_s=$(median "$work/media-zip.times")

echo
if [ "$media_only" != 1 ]; then
  all_s=$(median "$work/plain-all.times") one_s=$(median "$work/plain-one.times") zip_s=$(median "$work/plain-zip.times")
  enc_s=$(median "$work/enc.times")
  text_all_s=$(median "$work/text-all.times") text_one_s=$(median "$work/text-one.times")
  text_zip_s=$(median "$work/text-zip.times") text_base_s=$(median "$work/text-base.times")
  sms_db=$(find "$plain" -name 3d0d7e5fb2ce288813306e4d4636395e047a3d28 -printf '%s')
  derivation_s=$("$generator" --derivation-seconds)

  package large "$large"
  line "package with a ${large_mib} MiB attachment" "$secs" "$(mib "$size")" "$rss_mib" "$temp_mib" ""

  echo
  echo "source backup:                      $(mib "$(du -sb "$plain" | cut -f1)") MiB (messages database $(mib "$sms_db") MiB)"
  echo "speed-up over zip, all cores:       $(ratio "$zip_s" "$all_s") x"
  echo "speed-up over zip, --jobs 1:        $(ratio "$zip_s" "$one_s") x"
  echo "size against zip's:                 $(ratio "$plain_size" "$plain_zip_size")"
  echo "encrypted / plain time:             $(ratio "$enc_s" "$all_s") (small iteration counts)"
  echo "one real-cost key derivation:       $derivation_s s (not in the figures above)"
  echo "text backup, speed-up over zip:    $(ratio "$text_zip_s" "$text_all_s") x all cores, $(ratio "$text_zip_s" "$text_one_s") x --jobs 1; size against zip's $(ratio "$text_size" "$text_zip_size")"
  echo "text backup, earlier commit / now: $(ratio "$text_base_s" "$text_all_s") x (all cores)"
  echo "temp allowance (decrypted db + 64): $(awk -v b="$sms_db" 'BEGIN { printf "%.1f", b / 1048576 + 64 }') MiB"
fi
echo "media mix:                          $(mib "$(du -sb "$media" | cut -f1)") MiB, $media_attachments attachments$([ ${#missing[@]} -eq 0 ] || printf ' (left out, encoder missing: %s)' "${missing[*]}")"
echo "media, speed-up over zip:           $(ratio "$media_zip_s" "$media_all_s") x all cores, $(ratio "$media_zip_s" "$media_one_s") x --jobs 1"
echo "media, --jobs 2 over --jobs 1:      $(ratio "$media_one_s" "$media_two_s") x (both on cores $pin_cores; goal: at least 1.6)"
echo "media, size against zip's:          $(ratio "$media_size" "$media_zip_size")"
echo "load at the end (uptime):          $(uptime | sed 's/.*load average/load average/')"
echo "every package passed casebind verify"
