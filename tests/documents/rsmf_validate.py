#!/usr/bin/env python3
"""Checks RSMF 2.0 files as a review platform would take them in.

Each FILE is an .rsmf e-mail, an rsmf.zip or a bare rsmf_manifest.json; the checks that need the
missing outer layers are left out. The manifest is checked against the published JSON schema with
format checking (timestamps need "Z" or an offset), then for what the schema cannot say: no
property the schema does not define, every participant, conversation and parent an event names
exists, IDs are unique, every attachment and avatar is a file in the ZIP and every file in the
ZIP is named, the e-mail has exactly one attachment, rsmf.zip, CRLF line ends, and headers that
agree with the events (counts, first and last times).

Exit status 0 when every file passes (with --expect-problem: when every file is refused with a
problem containing that text), 1 otherwise, 2 on wrong usage; problems go to standard output.
"""

import argparse
import datetime
import email
import email.policy
import io
import json
import os
import sys
import zipfile

import jsonschema

MANIFEST = "rsmf_manifest.json"


def parse_time(text):
    try:
        when = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    return when if when.tzinfo is not None else None


def unknown_properties(instance, schema, where, problems):
    """Every object key must be one the schema defines at that place."""
    if isinstance(instance, dict) and "properties" in schema:
        for key, value in instance.items():
            if key not in schema["properties"]:
                problems.append(f"{where}: unknown property '{key}'")
            else:
                unknown_properties(value, schema["properties"][key], f"{where}.{key}", problems)
    elif isinstance(instance, list) and isinstance(schema.get("items"), dict):
        for n, item in enumerate(instance):
            unknown_properties(item, schema["items"], f"{where}[{n}]", problems)


def dicts(items):
    """The objects of a list that should hold objects (the schema speaks of the others)."""
    return [item for item in items if isinstance(item, dict)] if isinstance(items, list) else []


def ids_of(items, kind, problems):
    ids = set()
    for item in items if isinstance(items, list) else []:
        if not isinstance(item, dict) or not isinstance(item.get("id"), str):
            continue
        if item["id"] in ids:
            problems.append(f"{kind} ID '{item['id']}' is used twice")
        ids.add(item["id"])
    return ids


def check_manifest(manifest, schema, problems):
    validator = jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker())
    for error in sorted(validator.iter_errors(manifest), key=lambda e: list(e.absolute_path)):
        place = "/".join(str(p) for p in error.absolute_path) or "manifest"
        problems.append(f"schema: {place}: {error.message}")
    unknown_properties(manifest, schema, "manifest", problems)
    if not isinstance(manifest, dict):
        return
    people = ids_of(manifest.get("participants"), "participant", problems)
    conversations = ids_of(manifest.get("conversations"), "conversation", problems)
    events = manifest.get("events") if isinstance(manifest.get("events"), list) else []
    event_ids = ids_of(events, "event", problems)
    # Checked here as well as by the schema's format: jsonschema checks "date-time" only where an
    # RFC 3339 parser is installed beside it.
    for event in events:
        if isinstance(event, dict) and isinstance(event.get("timestamp"), str) and parse_time(event["timestamp"]) is None:
            problems.append(f"event '{event.get('id')}' timestamp '{event['timestamp']}' is no ISO 8601 time with Z or an offset")

    def person(pid, where):
        if isinstance(pid, str) and pid not in people:
            problems.append(f"{where} names participant '{pid}', which is not defined")

    for conv in dicts(manifest.get("conversations")):
        for pid in conv.get("participants") or []:
            person(pid, f"conversation '{conv.get('id')}'")
        if "custodian" in conv:
            person(conv["custodian"], f"conversation '{conv.get('id')}' custodian")
    for n, event in enumerate(events):
        where = f"event '{event.get('id', n)}'" if isinstance(event, dict) else ""
        if not where:
            continue
        person(event.get("participant"), where)
        if isinstance(event.get("conversation"), str) and event["conversation"] not in conversations:
            problems.append(f"{where} names conversation '{event['conversation']}', which is not defined")
        if isinstance(event.get("parent"), str) and event["parent"] not in event_ids:
            problems.append(f"{where} names parent '{event['parent']}', which is no event of the manifest")
        for reaction in dicts(event.get("reactions")):
            for pid in reaction.get("participants") or []:
                person(pid, f"{where} reaction")
            if "count" in reaction and "participants" in reaction and reaction["count"] != len(reaction["participants"]):
                problems.append(f"{where}: a reaction counts {reaction['count']} but names {len(reaction['participants'])}")
        for edit in dicts(event.get("edits")):
            person(edit.get("participant"), f"{where} edit")


def named_files(manifest):
    """The files the manifest names, and who names each."""
    names = {}
    for p in manifest.get("participants") or []:
        if isinstance(p, dict) and isinstance(p.get("avatar"), str):
            names[p["avatar"]] = f"participant '{p.get('id')}' avatar"
    for c in manifest.get("conversations") or []:
        if isinstance(c, dict) and isinstance(c.get("icon"), str):
            names[c["icon"]] = f"conversation '{c.get('id')}' icon"
    for e in manifest.get("events") or []:
        for a in (e.get("attachments") or []) if isinstance(e, dict) else []:
            if isinstance(a, dict) and isinstance(a.get("id"), str):
                names[a["id"]] = f"event '{e.get('id')}' attachment"
    return names


def check_zip(data, schema, problems):
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    except zipfile.BadZipFile as error:
        problems.append(f"rsmf.zip is no ZIP archive: {error}")
        return None
    members = [m.filename for m in archive.infolist() if not m.is_dir()]
    if MANIFEST not in members:
        problems.append(f"rsmf.zip holds no {MANIFEST} at its root")
        return None
    bad = archive.testzip()
    if bad:
        problems.append(f"rsmf.zip member '{bad}' is damaged")
    try:
        manifest = json.loads(archive.read(MANIFEST).decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        problems.append(f"{MANIFEST} is no JSON text: {error}")
        return None
    check_manifest(manifest, schema, problems)
    if not isinstance(manifest, dict):
        return manifest
    names = named_files(manifest)
    for name, who in names.items():
        if name not in members:
            problems.append(f"{who} '{name}' is not in rsmf.zip")
    for name in members:
        if name != MANIFEST and name not in names:
            problems.append(f"rsmf.zip holds '{name}', which the manifest does not name")
    for e in manifest.get("events") or []:
        for a in (e.get("attachments") or []) if isinstance(e, dict) else []:
            if isinstance(a, dict) and a.get("id") in members and "size" in a:
                if archive.getinfo(a["id"]).file_size != a["size"]:
                    problems.append(f"attachment '{a['id']}' has {archive.getinfo(a['id']).file_size} bytes, not {a['size']}")
    return manifest


def check_headers(message, manifest, problems):
    def header(name):
        value = message.get(name)
        return None if value is None else str(value).strip()

    if header("X-RSMF-Version") != "2.0.0":
        problems.append(f"X-RSMF-Version is {header('X-RSMF-Version')!r}, not '2.0.0'")
    for name in ("From", "Date", "X-RSMF-Generator", "X-RSMF-EventCount", "X-RSMF-AttachmentCount", "X-RSMF-Application"):
        if header(name) is None:
            problems.append(f"the e-mail has no {name} header")
    if not isinstance(manifest, dict):
        return
    events = [e for e in manifest.get("events") or [] if isinstance(e, dict)]
    attachments = sum(len(e.get("attachments") or []) for e in events)
    for name, count in (("X-RSMF-EventCount", len(events)), ("X-RSMF-AttachmentCount", attachments)):
        if header(name) is not None and header(name) != str(count):
            problems.append(f"{name} is {header(name)}, but the manifest has {count}")
    times = [t for t in (parse_time(e["timestamp"]) for e in events if isinstance(e.get("timestamp"), str)) if t]
    for name, want in (("X-RSMF-BeginDate", min(times) if times else None), ("X-RSMF-EndDate", max(times) if times else None)):
        text = header(name)
        if want is None:
            continue
        if text is None:
            problems.append(f"the e-mail has no {name} header")
        elif parse_time(text) is None:
            problems.append(f"{name} '{text}' is no ISO 8601 time with Z or an offset")
        elif parse_time(text) != want:
            problems.append(f"{name} is {text}, but the events give {want.isoformat()}")


def check_email(raw, schema, problems):
    lines = raw.split(b"\n")
    if any(not line.endswith(b"\r") for line in lines[:-1]):
        problems.append("the e-mail has lines that do not end in CRLF")
    if any(len(line.rstrip(b"\r")) > 998 for line in lines):
        problems.append("the e-mail has a line longer than 998 characters")
    message = email.message_from_bytes(raw, policy=email.policy.default)
    attached = [part for part in message.walk() if part.get_content_disposition() == "attachment" or
                (part.get_filename() and not part.is_multipart())]
    if len(attached) != 1:
        names = ", ".join(str(p.get_filename()) for p in attached)
        problems.append(f"the e-mail has {len(attached)} attachments ({names}), not exactly one")
    zips = [p for p in attached if p.get_filename() == "rsmf.zip"]
    if not zips:
        problems.append("the e-mail has no attachment named rsmf.zip")
        return
    if not any(p.get_content_type() == "text/plain" and p.get_content_disposition() != "attachment" for p in message.walk()):
        problems.append("the e-mail has no text/plain body")
    else:
        body = message.get_body(preferencelist=("plain",))
        try:
            body.get_content()
        except (LookupError, UnicodeDecodeError) as error:
            problems.append(f"the text body cannot be read: {error}")
    manifest = check_zip(zips[0].get_payload(decode=True), schema, problems)
    check_headers(message, manifest, problems)


def problems_of(path, schema):
    problems = []
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"PK\x03\x04":
        check_zip(data, schema, problems)
    elif data.lstrip()[:1] == b"{":
        try:
            check_manifest(json.loads(data.decode("utf-8")), schema, problems)
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            problems.append(f"no JSON text: {error}")
    else:
        check_email(data, schema, problems)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schema", required=True, help="rsmf_schema_2_0_0.json")
    parser.add_argument("--expect-problem", metavar="TEXT",
                        help="each file must be refused, with a problem that contains TEXT")
    parser.add_argument("--skip-when-absent", action="store_true",
                        help="exit with 77 (a skipped test) when the schema or a file is absent")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args()
    if args.skip_when_absent and not all(os.path.exists(p) for p in [args.schema] + args.files):
        print("skipped: the shared fixtures are absent")
        return 77
    with open(args.schema, encoding="utf-8") as f:
        schema = json.load(f)
    ok = True
    for path in args.files:
        problems = problems_of(path, schema)
        for problem in problems:
            print(f"{path}: {problem}")
        if args.expect_problem is not None:
            if not any(args.expect_problem in p for p in problems):
                print(f"{path}: not refused for '{args.expect_problem}'")
                ok = False
        elif problems:
            ok = False
        else:
            print(f"{path}: valid")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
