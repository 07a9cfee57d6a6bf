#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads the files the converters wrote with readers of their own: Python's icalendar and
vobject. Prints one JSON object: for each file whether each reader took it, and what it read.

    readers.py FILE...

For an .ics file: every VEVENT and VTODO occurrence the file implies, its recurrence expanded
by dateutil from the RRULE, EXDATEs and RECURRENCE-ID overrides, its times read in the zone
that the file's own VTIMEZONE describes (so a wrong VTIMEZONE shows as wrong times), printed
in UTC. For a .vcf file: the properties vobject read, by name, with their parameters.
"""

import datetime
import json
import sys

import dateutil.rrule
import icalendar
import vobject


def utc_text(value):
    if isinstance(value, datetime.datetime):
        return value.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return value.isoformat()


class Reader:
    def __init__(self, calendar):
        # Each zone from its VTIMEZONE alone, whatever its name may mean to pytz.
        self.zones = {str(z["TZID"]): z.to_tz() for z in calendar.walk("VTIMEZONE")}

    def moment(self, prop):
        """A DTSTART/DTEND/RECURRENCE-ID/EXDATE value: a date, an aware datetime, and the wall
        time it was written in (to match occurrences by)."""
        value = prop.dt
        if not isinstance(value, datetime.datetime):
            return value, value
        wall = value.replace(tzinfo=None)
        tzid = prop.params.get("TZID")
        if tzid:
            return self.zones[str(tzid)].localize(wall), wall
        if value.tzinfo is None:
            return value, wall
        return value.astimezone(datetime.timezone.utc), wall

    def aware(self, wall, like):
        """The wall time in the zone of the property like."""
        tzid = like.params.get("TZID")
        if tzid:
            return self.zones[str(tzid)].localize(wall)
        if like.dt.tzinfo is not None:
            return wall.replace(tzinfo=datetime.timezone.utc)
        return wall


def exdates(component):
    found = component.get("EXDATE")
    if found is None:
        return []
    lists = found if isinstance(found, list) else [found]
    return [d for one in lists for d in one.dts]


def expand(reader, master, overrides):
    start_prop = master.get("DTSTART")
    if start_prop is None:
        return []
    start, start_wall = reader.moment(start_prop)
    end_prop = master.get("DTEND") or master.get("DUE")
    length = None
    if end_prop is not None:
        end_wall = reader.moment(end_prop)[1]
        length = end_wall - start_wall
    summary = str(master.get("SUMMARY", ""))
    if "RRULE" not in master:
        walls = [start_wall]
    else:
        rule = master["RRULE"].copy()
        if "UNTIL" in rule:
            until = rule["UNTIL"][0]
            if isinstance(until, datetime.datetime) and until.tzinfo is not None:
                zone = reader.zones.get(str(start_prop.params.get("TZID")))
                until = until.astimezone(zone) if zone else until
                rule["UNTIL"] = [until.replace(tzinfo=None)]
        text = icalendar.vRecur(rule).to_ical().decode()
        first = start_wall
        if not isinstance(first, datetime.datetime):
            first = datetime.datetime.combine(first, datetime.time())
        walls = list(dateutil.rrule.rrulestr(text, dtstart=first))[:100]
        if not isinstance(start_wall, datetime.datetime):
            walls = [w.date() for w in walls]
    skipped = {d.dt.replace(tzinfo=None) if isinstance(d.dt, datetime.datetime) else d.dt
               for d in exdates(master)}
    moved = {reader.moment(o["RECURRENCE-ID"])[1]: o for o in overrides}
    out = []
    for wall in walls:
        if wall in skipped:
            continue
        if wall in moved:
            o = moved.pop(wall)
            o_start = reader.moment(o["DTSTART"])[0]
            o_end = reader.moment(o["DTEND"])[0] if "DTEND" in o else None
            out.append([utc_text(o_start), utc_text(o_end) if o_end else None,
                        str(o.get("SUMMARY", "")), str(o.get("LOCATION", ""))])
            continue
        if isinstance(wall, datetime.datetime):
            begin = reader.aware(wall, start_prop)
            finish = reader.aware(wall + length, end_prop) if length is not None else None
        else:
            begin = wall
            finish = wall + length if length is not None else None
        out.append([utc_text(begin), utc_text(finish) if finish is not None else None, summary,
                    str(master.get("LOCATION", ""))])
    # An override of an occurrence the rule does not have is an error of the file.
    for wall in moved:
        out.append(["override of no occurrence", str(wall), "", ""])
    return out


def read_ics(text, result):
    calendar = icalendar.Calendar.from_ical(text)
    result["icalendar"] = "ok"
    reader = Reader(calendar)
    items = [c for c in calendar.walk() if c.name in ("VEVENT", "VTODO")]
    masters = [c for c in items if "RECURRENCE-ID" not in c]
    instances = []
    for master in masters:
        overrides = [c for c in items if "RECURRENCE-ID" in c and c["UID"] == master["UID"]]
        instances += expand(reader, master, overrides)
    result["instances"] = instances
    result["properties"] = {}
    for item in items:
        for name, value in item.property_items(recursive=False):
            result["properties"].setdefault(name, []).append(
                value.decode() if isinstance(value, bytes) else str(value))
    component = vobject.readOne(text)
    result["vobject"] = "ok"
    result["vobject_components"] = sorted({c.name for c in component.getChildren()
                                           if hasattr(c, "getChildren")})


def read_vcf(text, result):
    card = vobject.readOne(text)
    result["vobject"] = "ok"
    props = {}
    for line in card.getChildren():
        params = ";".join("%s=%s" % (k, ",".join(v)) for k, v in sorted(line.params.items()))
        value = line.value
        if isinstance(value, list):
            value = ",".join(str(v) for v in value)
        props.setdefault(line.name, []).append([params, str(value)])
    result["properties"] = props


def main():
    results = {}
    for path in sys.argv[1:]:
        result = {}
        results[path] = result
        try:
            with open(path, encoding="utf-8", newline="") as f:
                text = f.read()
            if path.endswith(".vcf"):
                read_vcf(text, result)
            else:
                read_ics(text, result)
        except Exception as error:  # the test shows what the reader said
            result["error"] = "%s: %s" % (type(error).__name__, error)
    json.dump(results, sys.stdout, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
