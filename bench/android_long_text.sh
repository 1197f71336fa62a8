#!/usr/bin/env bash
# Peak memory of reading an Android export whose one SMS has a body of BODY_MIB mebibytes (200 by
# default; one attribute may hold at most 256 MB), against the same export with a short body, for
# `casebind android-scan` and `casebind android-messages`. The figure is the extra peak per byte of
# the long body: (peak with the long body - peak with the short one) / body size. Goal: below 1.5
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
unit = "Plain words &amp; a few &lt;marks&gt; &#55357;&#56832; "  # escapes, as exports have them
with open(f"{work}/short.xml", "w") as out:
    out.write(head + small + '<sms address="+15551234567" date="1700000050000" type="1" body="short" />\n' + tail)
with open(f"{work}/long.xml", "w") as out:
    out.write(head + small + '<sms address="+15551234567" date="1700000050000" type="1" body="')
    written, target = 0, mib * 1024 * 1024
    while written < target:
        out.write(unit)
        written += len(unit)
    out.write('" />\n' + tail)
open(f"{work}/units", "w").write(str(written // len(unit)))
PY

for round in $(seq "$rounds"); do
    for export in short long; do
        for command in android-scan android-messages; do
            /usr/bin/time -f %M "$tool" "$command" "$work/$export.xml" >/dev/null 2>"$work/$command-$export-$round.kib"
        done
    done
done

python3 - "$work" "$rounds" <<'PY'
import re, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
# The long body as the reader holds it: its decoded characters.
body = int(open(f"{work}/units").read()) * len("Plain words & a few <marks> \U0001F600 ".encode())
def peak(command, export, round):
    text = open(f"{work}/{command}-{export}-{round}.kib").read().split()
    return int(text[-1]) * 1024
print(f"long body: {body / 2**20:.0f} MiB decoded; {rounds} rounds each")
for command in ("android-scan", "android-messages"):
    ratios = [(peak(command, "long", r) - peak(command, "short", r)) / body for r in range(1, rounds + 1)]
    shorts = [peak(command, "short", r) / 2**20 for r in range(1, rounds + 1)]
    print(f"{command:17} extra peak / body: min {min(ratios):.2f}  median {statistics.median(ratios):.2f}  "
          f"max {max(ratios):.2f}   (short-body peak {statistics.median(shorts):.0f} MiB)  goal < 1.5")
PY
