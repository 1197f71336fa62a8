#!/usr/bin/env bash
# Time and peak memory of reading Android exports of about 1 GB (100,000 SMS and 10,000 MMS with
# Base64 media) and 4 GB (four times as many), side by side in one run:
#   - `casebind android-scan` against a Python ElementTree scan doing the same counting;
#   - the range count of every conversation;
#   - `casebind android-messages` of the 1 GB export, with the size of its index of message places.
# Goals: the scan of the 1 GB export at least 10 times faster than the baseline; the scan and the
# range count at most 64 MiB of peak memory for both exports; android-messages at most 64 MiB plus
# its index.
#
# The exports are written to a temporary folder (about 5.2 GB; TMPDIR chooses it) and removed at
# the end. The 4 GB baseline scan needs about 5 GB of memory; BASELINE_4G=0 leaves it out.
#
# Usage: bench/android_scan.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
lock=/tmp/casebind-build.lock

cd "$repo"
flock "$lock" cmake --preset bench >/dev/null
flock "$lock" cmake --build --preset bench --target casebind bench_android_export >/dev/null
tool="$repo/build/bench/src/cli/casebind"
reads="$repo/build/bench/bench/bench_android_export"

work=$(mktemp -d "${TMPDIR:-/tmp}/casebind_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT
needed_kib=$((5600 * 1024))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$needed_kib" ]; then
    echo "android_scan.sh: $((free_kib / 1024)) MiB free in $work, about $((needed_kib / 1024)) MiB needed" >&2
    exit 1
fi

python3 "$here/android_export_generator.py" "$work/1g.xml"
python3 "$here/android_export_generator.py" "$work/4g.xml" --sms 400000 --mms 40000

# Time and peak memory of one command: measure NAME COMMAND... (its output goes to NAME.out).
measure() {
    local name=$1
    shift
    /usr/bin/time -v "$@" >"$work/$name.out" 2>"$work/$name.time"
}

for size in 1g 4g; do
    cat "$work/$size.xml" >/dev/null  # every reader starts from the system's file cache
    measure "scan-$size" "$tool" android-scan "$work/$size.xml" --json
    if [ "$size" = 1g ] || [ "${BASELINE_4G:-1}" != 0 ]; then
        measure "baseline-$size" python3 "$here/android_scan_baseline.py" "$work/$size.xml"
    fi
    mapfile -t keys < <(python3 -c 'import json, sys; print("\n".join(json.load(open(sys.argv[1]))["conversations"]))' \
        "$work/scan-$size.out")
    measure "count-$size" "$reads" count "$work/$size.xml" "${keys[@]}"
done
cat "$work/1g.xml" >/dev/null
measure messages-1g "$tool" android-messages "$work/1g.xml"
"$reads" index "$work/1g.xml" >"$work/index-1g.out"

python3 - "$work" <<'PY'
import json, os, re, sys

work = sys.argv[1]
mib = 1024 * 1024

def measured(name):
    path = os.path.join(work, name + ".time")
    if not os.path.exists(path):
        return None
    text = open(path).read()
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
    seconds = 0.0
    for part in clock.split(":"):
        seconds = seconds * 60 + float(part)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024
    return seconds, peak

def summary(scan):
    return {
        "total_count": scan["total_count"],
        "phone_numbers": len(scan["phone_numbers"]),
        "phone_names": len(scan["phone_names"]),
        "months": len(scan["months"]),
        "conversations": len(scan["conversations"]),
        "attachments": sum(c["attachment_count"] for c in scan["conversations"].values()),
    }

failures = []
rows = []
totals = {}
for size in ("1g", "4g"):
    scan = json.load(open(os.path.join(work, "scan-%s.out" % size)))
    ours = summary(scan)
    totals[size] = ours["total_count"]
    base_path = os.path.join(work, "baseline-%s.out" % size)
    if os.path.exists(base_path) and json.load(open(base_path)) != ours:
        sys.exit("the two scans of the %s export disagree:\n  casebind %s\n  baseline %s"
                 % (size, ours, json.load(open(base_path))))
    count = int(open(os.path.join(work, "count-%s.out" % size)).read())
    if count != ours["total_count"]:
        sys.exit("the range count of every conversation (%d) differs from the scan's total (%d)" % (count, ours["total_count"]))
    file_size = os.path.getsize(os.path.join(work, size + ".xml"))
    print("%s export: %.1f MiB, %d messages, %d conversations, %d attachments"
          % (size, file_size / mib, ours["total_count"], ours["conversations"], ours["attachments"]))
    for label, name in (("casebind android-scan", "scan"), ("Python ElementTree scan", "baseline"),
                        ("range count, every conversation", "count")):
        figures = measured("%s-%s" % (name, size))
        if figures:
            rows.append((size, label, figures))

messages = measured("messages-1g")
rows.append(("1g", "casebind android-messages", messages))
printed, index_bytes = (int(x) for x in open(os.path.join(work, "index-1g.out")).read().split())
lines = sum(1 for _ in open(os.path.join(work, "messages-1g.out")))
if lines != totals["1g"] or printed != totals["1g"]:
    sys.exit("android-messages printed %d records, its index holds %d, the scan counts %d" % (lines, printed, totals["1g"]))

print()
print("%-6s %-34s %10s %10s" % ("export", "", "seconds", "peak MiB"))
for size, label, (seconds, peak) in rows:
    print("%-6s %-34s %10.2f %10.1f" % (size, label, seconds, peak / mib))
print("android-messages index of message places: %d messages, %.1f MiB" % (printed, index_bytes / mib))
print()

def goal(text, met):
    print("%s: %s" % (text, "met" if met else "NOT met"))
    if not met:
        failures.append(text)

scan_s = measured("scan-1g")[0]
base_s = measured("baseline-1g")[0]
goal("scan of the 1g export %.1fx faster than the Python scan (goal: at least 10x)" % (base_s / scan_s), base_s >= 10 * scan_s)
for size in ("1g", "4g"):
    for name in ("scan", "count"):
        peak = measured("%s-%s" % (name, size))[1]
        goal("%s of the %s export: peak %.1f MiB (goal: at most 64 MiB)" % (name, size, peak / mib), peak <= 64 * mib)
limit = 64 * mib + index_bytes
goal("android-messages of the 1g export: peak %.1f MiB (goal: at most 64 MiB + the index, %.1f MiB)"
     % (messages[1] / mib, limit / mib), messages[1] <= limit)
PY
