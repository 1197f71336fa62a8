#!/usr/bin/env python3
"""The baseline for the Android scan benchmark: the same quick scan of an export, with Python's
ElementTree parsing the whole file, printed as the same JSON summary fields that
`casebind android-scan --json` prints (counts only, which is what the benchmark compares)."""

import json
import sys
import xml.etree.ElementTree as ET
from datetime import datetime


def normalize(phone):
    digits = "".join(c for c in phone if c.isdigit() and c.isascii())
    return digits[1:] if len(digits) == 11 and digits[0] == "1" else digits


def valid_phone(address):
    return bool(address) and "@" not in address and sum(c.isdigit() and c.isascii() for c in address) >= 7


def acceptable(name):
    return bool(name) and name not in ("null", "Unknown") and not name.startswith("(Unknown")


def timestamp(text):
    try:
        value = int(text)
        return datetime.fromtimestamp(value / 1000 if value > 10_000_000_000 else value)
    except (TypeError, ValueError, OverflowError, OSError):
        return None


def mms_phones(mms):
    addrs = mms.find("addrs")
    phones, owner = [], None
    if addrs is not None:
        for addr in addrs.findall("addr"):
            address = addr.get("address", "")
            if valid_phone(address):
                phones.append(address)
                if addr.get("type", "") == "151":
                    owner = address
    return phones, owner


def conversation_key(address, phones=None, owner=None):
    numbers = sorted({normalize(p) for p in phones or []})
    if len(numbers) >= 3:
        return "|".join(numbers)
    if address and valid_phone(address):
        return normalize(address)
    if numbers:
        owner_number = normalize(owner) if owner else None
        return next((n for n in numbers if n != owner_number), owner_number)
    return "unknown"


def main():
    root = ET.parse(sys.argv[1]).getroot()
    total, months, conversations, numbers, names = 0, {}, {}, set(), {}

    def count(when, key, attachments):
        nonlocal total
        total += 1
        month = when.strftime("%Y-%m")
        months[month] = months.get(month, 0) + 1
        stats = conversations.setdefault(key, [0, 0])
        stats[0] += 1
        stats[1] += attachments

    for sms in root.findall("sms"):
        when = timestamp(sms.get("date"))
        if when is None:
            continue
        address, contact = sms.get("address", ""), sms.get("contact_name", "")
        if valid_phone(address):
            numbers.add(normalize(address))
            if acceptable(contact):
                names.setdefault(normalize(address), contact)
        count(when, conversation_key(address), 0)

    for mms in root.findall("mms"):
        when = timestamp(mms.get("date"))
        if when is None:
            continue
        address, contact = mms.get("address", ""), mms.get("contact_name", "")
        phones, owner = mms_phones(mms)
        numbers.update(normalize(p) for p in phones)
        if acceptable(contact) and valid_phone(address):
            names.setdefault(normalize(address), contact)
        parts = mms.find("parts")
        attachments = 0
        if parts is not None:
            attachments = sum(
                1 for p in parts.findall("part")
                if p.get("ct", "").lower() not in ("", "application/smil", "text/plain", "text/html"))
        count(when, conversation_key(address, phones, owner), attachments)

    json.dump({
        "total_count": total,
        "phone_numbers": len(numbers),
        "phone_names": len(names),
        "months": len(months),
        "conversations": len(conversations),
        "attachments": sum(stats[1] for stats in conversations.values()),
    }, sys.stdout)
    print()


if __name__ == "__main__":
    main()
