#!/usr/bin/env python3
"""Writes a large Android "SMS Backup & Restore" export for the scan benchmark.

The export looks like a real one: one line per SMS with the app's usual attributes, MMS with
SMIL, text and Base64 media parts on one long line each, sent and received messages, group MMS,
names with accents and emoji (as UTF-8), and escaped newlines and ampersands in bodies.
The content is deterministic for a given seed.
"""

import argparse
import base64
import random
from datetime import datetime, timezone

CONTACTS = 120
BLOB_POOL = 24


def readable(ms):
    return datetime.fromtimestamp(ms / 1000, timezone.utc).strftime("%b %d, %Y %H:%M:%S")


def phone(index):
    return "+1555%07d" % (1000000 + index)


def name(index):
    names = ["Ann Lee", "Bob Stone", "Zoë O'Brien", "Émile Zola", "Li Wei", "Sam 😀 Park", "null", "Unknown"]
    return names[index % len(names)] + (" %d" % index if index % len(names) < 6 else "")


def sms_line(rng, index, when_ms):
    contact = rng.randrange(CONTACTS)
    sent = rng.random() < 0.45
    body = rng.choice([
        "On my way &amp; almost there",
        "Call me back please&#10;It is about the contract",
        "Ça va? Café at 5 🙂",
        "OK",
        "Meeting moved to Thursday, bring the documents we discussed last week",
    ]) + " #%d" % index
    return (
        '  <sms protocol="0" address="%s" date="%d" type="%d" subject="null" body="%s" toa="null" '
        'sc_toa="null" service_center="null" read="1" status="-1" locked="0" date_sent="%d" sub_id="-1" '
        'readable_date="%s" contact_name="%s" />\n'
        % (phone(contact), when_ms, 2 if sent else 1, body, when_ms - 1000, readable(when_ms), name(contact))
    )


def mms_text(rng, index, when_ms, blob):
    sent = rng.random() < 0.4
    group = rng.random() < 0.2
    contact = rng.randrange(CONTACTS)
    owner = "+15559990000"
    members = [phone(contact)] + ([phone((contact + 7) % CONTACTS), phone((contact + 13) % CONTACTS)] if group else [])
    address = "~".join(members)
    addrs = ['      <addr address="%s" type="%d" charset="106" />' % (owner, 137 if sent else 151)]
    addrs += ['      <addr address="%s" type="%d" charset="106" />' % (m, 151 if sent else 137 if i == 0 else 130)
              for i, m in enumerate(members)]
    parts = [
        '      <part seq="-1" ct="application/smil" name="null" chset="null" cd="null" fn="null" cid="&lt;smil&gt;" '
        'cl="smil.xml" ctt_s="null" ctt_t="null" text="&lt;smil&gt;&lt;body&gt;&lt;par dur=&quot;5000ms&quot;&gt;'
        '&lt;img src=&quot;image.jpg&quot;/&gt;&lt;/par&gt;&lt;/body&gt;&lt;/smil&gt;" />',
        '      <part seq="0" ct="image/jpeg" name="image%d.jpg" chset="null" cd="null" fn="null" cid="&lt;image&gt;" '
        'cl="image%d.jpg" ctt_s="null" ctt_t="null" text="null" data="%s" />' % (index, index, blob),
        '      <part seq="0" ct="text/plain" name="null" chset="106" cd="null" fn="null" cid="&lt;text&gt;" '
        'cl="text.txt" ctt_s="null" ctt_t="null" text="Photo #%d 📷" />' % index,
    ]
    return (
        '  <mms date="%d" ct_t="application/vnd.wap.multipart.related" msg_box="%d" address="%s" read="1" '
        'seen="1" m_type="%d" sub_id="1" readable_date="%s" contact_name="%s">\n'
        "    <parts>\n%s\n    </parts>\n    <addrs>\n%s\n    </addrs>\n  </mms>\n"
        % (when_ms, 2 if sent else 1, address, 128 if sent else 132, readable(when_ms), name(contact),
           "\n".join(parts), "\n".join(addrs))
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("path")
    parser.add_argument("--sms", type=int, default=100000)
    parser.add_argument("--mms", type=int, default=10000)
    parser.add_argument("--media-bytes", type=int, default=75000, help="decoded size of each MMS image")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    blobs = [base64.b64encode(rng.randbytes(args.media_bytes)).decode("ascii") for _ in range(BLOB_POOL)]
    start_ms = 1_600_000_000_000
    with open(args.path, "w", encoding="utf-8", newline="\n") as out:
        out.write("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n")
        out.write('<?xml-stylesheet type="text/xsl" href="sms.xsl"?>\n')
        out.write('<smses count="%d" backup_set="bench" backup_date="%d" type="full">\n' % (args.sms + args.mms, start_ms))
        for i in range(args.sms):
            out.write(sms_line(rng, i, start_ms + i * 61_000 + rng.randrange(1000)))
        for i in range(args.mms):
            out.write(mms_text(rng, i, start_ms + i * 610_000, blobs[i % BLOB_POOL]))
        out.write("</smses>\n")


if __name__ == "__main__":
    main()
