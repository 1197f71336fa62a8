#!/usr/bin/env bash
# Builds the optimised configuration and prints the figures of every benchmark: conversation
# listing, encrypted load against one key derivation, Android export scan, an Android export's
# one long text, document transcript, the memory of a large transcript, this tree's tool against an
# earlier commit's (listing at one and five million messages, one long conversation, an Android
# export read once), package throughput (with the media mix against zip), and the memory of an RSMF
# export of 600 MiB of attachments from every kind of source. The large ones write
# their inputs into the temporary folder (about 5.2 GB for the Android exports, 2 GB for the
# packages) and remove them afterwards. The sizes of the comparison and of the package media mix
# follow the environment variables their scripts name (bench/against_base.sh,
# bench/package_throughput.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cd "$repo"

cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_conversation_listing bench_encrypted_load bench_build_messages_db bench_document_transcript >/dev/null

echo "== Conversation listing"
build/bench/bench/bench_conversation_listing
echo
echo "== Writing a messages database with the fixture builder"
build/bench/bench/bench_build_messages_db
echo
echo "== Encrypted backup load"
build/bench/bench/bench_encrypted_load
echo
echo "== Android export scan"
bash bench/android_scan.sh
echo
echo "== Android export with one long text"
bash bench/android_long_text.sh
echo
echo "== Document transcript"
build/bench/bench/bench_document_transcript
echo
echo "== Large transcript: pages per second and peak memory, before and after"
bash bench/transcript_memory.sh
echo
echo "== Against the earlier commit"
bash bench/against_base.sh
echo
echo "== Package throughput"
bash bench/package_throughput.sh
echo
echo "== RSMF export of 600 MiB of attachments: seconds and peak memory by source"
bash bench/rsmf_memory.sh
