#!/usr/bin/env bash
# Peak memory of reading an Android export whose one SMS has a body of BODY_MIB mebibytes in the
# file (200 by default; one attribute may hold at most 256 MB), plain text and text with an emoji now
# and then, against the same export with a short body, for `casebind android-scan` and `casebind
# android-messages`. The figure is the extra peak per byte of the long body: (peak with the long
# body - peak with the short one) / its size in the file. Goal: below 1.5
# for both. Each command runs ROUNDS times (3 by default); minimum, median and maximum are printed.
#
# The exports are written to a temporary folder (TMPDIR chooses it) and removed at the end.
#
# Usage: bench/android_long_text.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
lock=/tmp/casebind-build.lock
body_mib=${BODY_MIB:-200}
rounds=${ROUNDS:-3}

cd "$repo"
flock "$lock" cmake --preset bench >/dev/null
flock "$lock" cmake --build --preset bench --target casebind >/dev/null
tool="$repo/build/bench/src/cli/casebind"

work=$(mktemp -d "${TMPDIR:-/tmp}/casebind_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$body_mib" <<'PY'
import sys
work, mib = sys.argv[1], int(sys.argv[2])
head = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n<smses count=\"3\">\n"
small = '<sms address="+15551234567" date="1700000000000" type="1" body="hello" />\n'
tail = '<sms address="+15551234567" date="1700000100000" type="2" body="bye" />\n</smses>\n'
with open(f"{work}/short.xml", "w") as out:
    out.write(head + small + '<sms address="+15551234567" date="1700000050000" type="1" body="short" />\n' + tail)
# A pasted text: plain, and with an emoji (a pair of references, as exports write them) now and then.
units = {
    "plain": "Some plain words of a long pasted text, with a mark &amp; now and then. ",
    "emoji": "Some plain words of a long pasted text, with a mark &amp; now and then &#55357;&#56832;. ",
}
for name, unit in units.items():
    with open(f"{work}/{name}.xml", "w") as out:
        out.write(head + small + '<sms address="+15551234567" date="1700000050000" type="1" body="')
        written, target = 0, mib * 1024 * 1024
        while written < target:
            out.write(unit)
            written += len(unit)
        out.write('" />\n' + tail)
    open(f"{work}/{name}.bytes", "w").write(str(written))
PY

for round in $(seq "$rounds"); do
    for export in short plain emoji; do
        for command in android-scan android-messages; do
            /usr/bin/time -f %M "$tool" "$command" "$work/$export.xml" >/dev/null 2>"$work/$command-$export-$round.kib"
        done
    done
done

python3 - "$work" "$rounds" <<'PY'
import statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def peak(command, export, round):
    return int(open(f"{work}/{command}-{export}-{round}.kib").read().split()[-1]) * 1024
print(f"{rounds} rounds each; extra peak per byte of the long body as the file holds it (goal < 1.5)")
for export in ("plain", "emoji"):
    body = int(open(f"{work}/{export}.bytes").read())
    for command in ("android-scan", "android-messages"):
        ratios = [(peak(command, export, r) - peak(command, "short", r)) / body for r in range(1, rounds + 1)]
        short = statistics.median(peak(command, "short", r) for r in range(1, rounds + 1)) / 2**20
        print(f"{export:5} {body / 2**20:.0f} MiB  {command:17} min {min(ratios):.2f}  median {statistics.median(ratios):.2f}  "
              f"max {max(ratios):.2f}   (short-body peak {short:.0f} MiB)")
PY
