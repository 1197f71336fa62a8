#!/usr/bin/env bash
# Time and peak memory of `casebind android-scan` on an export of about 1 GB (100,000 SMS and
# 10,000 MMS with Base64 media), against a Python ElementTree scan doing the same counting.
# Goal: at least 10 times faster than the baseline, peak memory at most 1.5 times the file size.
#
# Usage: bench/android_scan.sh [--sms N] [--mms N] [--media-bytes N]   (generator options)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
lock=/tmp/casebind-build.lock

cd "$repo"
flock "$lock" cmake --preset bench >/dev/null
flock "$lock" cmake --build --preset bench --target casebind
tool="$repo/build/bench/src/cli/casebind"

work=$(mktemp -d "${TMPDIR:-/tmp}/casebind_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT
export_file="$work/export.xml"

python3 "$here/android_export_generator.py" "$export_file" "$@"
# Both readers start from the system's file cache.
cat "$export_file" >/dev/null

/usr/bin/time -v "$tool" android-scan "$export_file" --json >"$work/casebind.json" 2>"$work/casebind.time"
/usr/bin/time -v python3 "$here/android_scan_baseline.py" "$export_file" >"$work/baseline.json" 2>"$work/baseline.time"

python3 - "$export_file" "$work" <<'EOF'
import json, os, re, sys

export_file, work = sys.argv[1], sys.argv[2]

def measured(name):
    text = open(os.path.join(work, name + ".time")).read()
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
    seconds = 0.0
    for part in clock.split(":"):
        seconds = seconds * 60 + float(part)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024
    return seconds, peak

ours = json.load(open(os.path.join(work, "casebind.json")))
base = json.load(open(os.path.join(work, "baseline.json")))
summary = {
    "total_count": ours["total_count"],
    "phone_numbers": len(ours["phone_numbers"]),
    "phone_names": len(ours["phone_names"]),
    "months": len(ours["months"]),
    "conversations": len(ours["conversations"]),
    "attachments": sum(c["attachment_count"] for c in ours["conversations"].values()),
}
if summary != base:
    sys.exit("the two scans disagree:\n  casebind %s\n  baseline %s" % (summary, base))

size = os.path.getsize(export_file)
ours_s, ours_peak = measured("casebind")
base_s, base_peak = measured("baseline")
mib = 1024 * 1024
print("export: %.1f MiB, %d messages, %d conversations, %d attachments"
      % (size / mib, summary["total_count"], summary["conversations"], summary["attachments"]))
print("%-28s %10s %14s %16s" % ("", "seconds", "peak MiB", "peak / file size"))
print("%-28s %10.2f %14.1f %16.2f" % ("casebind android-scan", ours_s, ours_peak / mib, ours_peak / size))
print("%-28s %10.2f %14.1f %16.2f" % ("Python ElementTree scan", base_s, base_peak / mib, base_peak / size))
speedup = base_s / ours_s
print("speed-up: %.1fx (goal: at least 10x) %s" % (speedup, "met" if speedup >= 10 else "NOT met"))
print("memory: %.2fx the file size (goal: at most 1.5x) %s"
      % (ours_peak / size, "met" if ours_peak <= 1.5 * size else "NOT met"))
EOF
