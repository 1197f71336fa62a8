#!/usr/bin/env bash
# Peak resident memory and seconds of `casebind-documents rsmf` exporting one conversation with
# about 600 MiB of attachments (MIB; see rsmf_memory.cpp: a few large videos, camera JPEGs from
# ImageMagick and HEIC pictures from heif-enc, each HEIC rendered as JPEG by the export) from each
# kind of source: the plain backup, its encrypted twin, a package of the plain backup and an
# Android export that holds the attachments as Base64 MMS parts. Every file written is checked by
# tests/documents/rsmf_validate.py. The sources take turns over ROUNDS rounds (1 unless set);
# each line gives the median time, every time in brackets, and the largest peak.
#
# Usage: bench/rsmf_memory.sh   (MIB=600, VIDEOS=3, VIDEO_MIB=150, ROUNDS=1; SOURCES="plain
#        encrypted package android" chooses the sources)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
lock=/tmp/casebind-build.lock
mib=${MIB:-600}
rounds=${ROUNDS:-1}
sources=${SOURCES:-plain encrypted package android}
schema="$repo/../shared/fixtures/rsmf/rsmf_schema_2_0_0.json"

cd "$repo"
flock "$lock" cmake --preset bench >/dev/null
flock "$lock" cmake --build --preset bench --target casebind casebind-documents bench_rsmf_memory >/dev/null
tool="$repo/build/bench/src/cli/casebind"
documents="$repo/build/bench/src/documents/casebind-documents"

work=$(mktemp -d "${TMPDIR:-/tmp}/casebind_rsmf_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "bench pass phrase" >"$work/pass"

# Camera photos and HEIC pictures from real encoders.
seeds="$work/seeds"
mkdir -p "$seeds"
convert=/usr/bin/convert
[ -x "$convert" ] || convert=$(command -v magick || command -v convert || true)
[ -n "$convert" ] || { echo "rsmf_memory.sh: needs ImageMagick for the camera photos"; exit 1; }
for i in 1 2 3 4; do  # 12 MP camera JPEGs
  "$convert" -seed "$i" -size 4032x3024 plasma:fractal -blur 0x1 -quality $((84 + 2 * i)) "$seeds/photo$i.jpg"
done
if command -v heif-enc >/dev/null; then
  for i in 5 6; do  # 12 MP HEIC pictures of 8 bits, chroma 4:2:0, as an iPhone's camera writes them
    "$convert" -seed "$i" -size 4032x3024 plasma:fractal -blur 0x1 -depth 8 "$work/heic-source.png"
    heif-enc -q 80 -p chroma=420 -o "$seeds/photo$i.heic" "$work/heic-source.png" >/dev/null
  done
  rm -f "$work/heic-source.png"
else
  echo "(heif-enc is missing: no HEIC pictures)"
fi
build/bench/bench/bench_rsmf_memory "$work" --seeds "$seeds" --mib "$mib" --videos "${VIDEOS:-3}" \
  --video-mib "${VIDEO_MIB:-150}" | tee "$work/plan.txt"
plain=$(echo "$work"/plain/*)
encrypted=$(echo "$work"/encrypted/*)
mkdir -p "$work/package"
package=$("$tool" package "$plain" --all --client Bench --out "$work/package" 2>"$work/package.err")

source_of() {
  case "$1" in
    plain) echo "$plain" ;;
    encrypted) echo "$encrypted" ;;
    package) echo "$package" ;;
    android) echo "$work/android.xml" ;;
  esac
}

# export NAME: one run of the source into a fresh folder; records seconds and peak MiB.
export_one() {
  local name=$1 out="$work/out-$1"
  rm -rf "$out"
  mkdir -p "$out"
  local extra=()
  [ "$name" = encrypted ] && extra=(--password-file "$work/pass")
  tar -cf - "$(source_of "$name")" 2>/dev/null >/dev/null || true  # from the file cache, as the others
  if ! /usr/bin/time -f "%e %M" -o "$work/$name.time" "$documents" rsmf "$(source_of "$name")" --out "$out" "${extra[@]}" \
      >"$work/$name.files" 2>"$work/$name.err"; then
    echo "rsmf FAILED for $name:"
    cat "$work/$name.err"
    exit 1
  fi
  read -r secs kib <"$work/$name.time"
  echo "$secs" >>"$work/$name.times"
  awk -v k="$kib" 'BEGIN { printf "%.1f\n", k / 1024 }' >>"$work/$name.rss"
}

for _ in $(seq "$rounds"); do
  for name in $sources; do export_one "$name"; done
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "load before validating: $(uptime | sed 's/.*load average/load average/')"
printf '%-10s %9s %14s %9s %8s  %s\n' source seconds "peak memory" "rsmf MiB" files validator
for name in $sources; do
  size=$(xargs -d '\n' du -cb <"$work/$name.files" | tail -1 | cut -f1)
  if [ -f "$schema" ]; then
    if xargs -d '\n' python3 tests/documents/rsmf_validate.py --schema "$schema" <"$work/$name.files" >"$work/$name.valid"; then
      verdict=valid
    else
      verdict="INVALID: $(head -3 "$work/$name.valid")"
    fi
  else
    verdict="not checked (no ../shared/fixtures/rsmf)"
  fi
  printf '%-10s %9s %11s MB %9.1f %8s  %s   (%s)\n' "$name" "$(median "$work/$name.times")" "$(sort -g "$work/$name.rss" | tail -1)" \
    "$(awk -v b="$size" 'BEGIN { print b / 1048576 }')" "$(wc -l <"$work/$name.files")" "$verdict" "$(paste -sd' ' "$work/$name.times")"
  grep -v '^Reading\|^Wrote' "$work/$name.err" | sort | uniq -c | sort -rn | head -3 | sed 's/^/    stderr: /' || true
done
echo "goal: peak memory at most 200 MB for every source ($rounds round(s); peak = largest of the rounds, ru_maxrss)"
