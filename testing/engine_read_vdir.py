#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads a backup's contacts, calendars and tasks as other programs would: every vCard and
iCalendar file below a destination folder through Python's icalendar and vobject, the
recurrences expanded with dateutil. Prints one JSON object.

    engine_read_vdir.py DESTINATION [FROM TO]

FROM and TO (YYYY-MM-DD, default 2026-01-01 and 2027-01-01) bound the occurrences listed.
Hidden files and folders (the backup's own state) are left out; so are mailboxes.

For each file, by its path relative to DESTINATION:
  "icalendar", "vobject": "ok" or the error that reader raised;
  "components": the names of the components read (VCARD, VEVENT, VTODO, VTIMEZONE...);
  "uids": the UIDs of the cards, events and tasks in it;
  "x": the names of the X- properties of those (X-ACTIVESYNC-...);
  "tzids": the TZID of each VTIMEZONE, as often as it is there;
  "vobject_occurrences": for .ics files, how many occurrences vobject's own expansion of the
      recurring items (RRULE less EXDATE; it leaves overrides aside) has between FROM and TO;
  "instances": for .ics files, every occurrence of each event and task between FROM and TO,
      as [start, end, summary, uid]: times in UTC ("2026-01-08T17:00:00Z"), dates as
      "2026-01-08". The times are read in the zone the file's own VTIMEZONE describes (not the
      zone its name may mean elsewhere), so a wrong VTIMEZONE shows as wrong times. The rule
      is expanded by dateutil from RRULE, less EXDATEs, with RECURRENCE-ID overrides put in
      place of the occurrence they replace;
  "cards": for .vcf files, each card's properties as {name: [value, ...]} (vobject's reading).
"""

import datetime
import io
import json
import os
import sys

import dateutil.rrule
import icalendar
import vobject
from icalendar.windows_to_olson import WINDOWS_TO_OLSON

UTC = datetime.timezone.utc


def as_text(value):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            return value.strftime("%Y-%m-%dT%H:%M:%S")
        return value.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")
    return value.isoformat()


class Zones:
    """The file's VTIMEZONEs, each made a tzinfo from its own rules."""

    def __init__(self, calendar):
        self.zones = {}
        for component in calendar.walk("VTIMEZONE"):
            tzid = str(component["TZID"])
            self.zones[tzid] = component.to_tz()
            # icalendar gives a property the zone database's name for a Windows zone name
            # ("Pacific Standard Time": America/Los_Angeles); it still means this VTIMEZONE.
            if tzid in WINDOWS_TO_OLSON:
                self.zones.setdefault(WINDOWS_TO_OLSON[tzid], self.zones[tzid])

    def wall(self, prop):
        """A DTSTART-like property: its wall time (naive) or date, and its zone (None: UTC or
        floating)."""
        value = prop.dt
        if not isinstance(value, datetime.datetime):
            return value, None
        tzid = prop.params.get("TZID")
        if tzid is not None:
            return value.replace(tzinfo=None), self.zones[str(tzid)]
        if value.tzinfo is not None:
            return value.astimezone(UTC).replace(tzinfo=None), UTC
        return value, None

    @staticmethod
    def instant(wall, zone):
        if not isinstance(wall, datetime.datetime) or zone is None:
            return wall
        if zone is UTC:
            return wall.replace(tzinfo=UTC)
        return zone.localize(wall)


def listed(component, name):
    found = component.get(name)
    if found is None:
        return []
    return found if isinstance(found, list) else [found]


def occurrences(zones, master, overrides, window):
    start_prop = master.get("DTSTART") or master.get("DUE")
    if start_prop is None:
        return []
    start, zone = zones.wall(start_prop)
    end_prop = master.get("DTEND") or (master.get("DUE") if "DTSTART" in master else None)
    length = None
    if end_prop is not None:
        length = zones.wall(end_prop)[0] - start
    elif "DURATION" in master:
        length = master["DURATION"].dt
    summary = str(master.get("SUMMARY", ""))
    uid = str(master.get("UID", ""))
    is_date = not isinstance(start, datetime.datetime)
    first = datetime.datetime.combine(start, datetime.time()) if is_date else start

    if "RRULE" in master:
        rule = master["RRULE"].copy()
        if "UNTIL" in rule:
            # The rule runs on wall times: its end in the start's zone, as a wall time too.
            until = rule["UNTIL"][0]
            if isinstance(until, datetime.datetime) and until.tzinfo is not None:
                if zone is not None and zone is not UTC:
                    until = until.astimezone(zone)
                rule["UNTIL"] = [until.replace(tzinfo=None)]
            elif not isinstance(until, datetime.datetime):
                rule["UNTIL"] = [datetime.datetime.combine(until, datetime.time(23, 59, 59))]
        rules = dateutil.rrule.rruleset()
        rules.rrule(dateutil.rrule.rrulestr(icalendar.vRecur(rule).to_ical().decode(),
                                            dtstart=first))
        for exdate in listed(master, "EXDATE"):
            for one in exdate.dts:
                wall = zones.wall(one)[0]
                if not isinstance(wall, datetime.datetime):
                    wall = datetime.datetime.combine(wall, datetime.time())
                rules.exdate(wall)
        horizon = datetime.datetime.combine(window[1], datetime.time()) + datetime.timedelta(
            days=400)
        walls = rules.between(first - datetime.timedelta(seconds=1), horizon)
    else:
        walls = [first]
    if is_date:
        walls = [w.date() for w in walls]

    moved = {}
    for override in overrides:
        moved[zones.wall(override["RECURRENCE-ID"])[0]] = override
    out = []
    for wall in walls:
        override = moved.pop(wall, None)
        if override is not None:
            o_start, o_zone = zones.wall(override["DTSTART"])
            o_end = None
            if "DTEND" in override:
                o_end = Zones.instant(*zones.wall(override["DTEND"]))
            elif length is not None:
                o_end = Zones.instant(o_start + length, o_zone)
            item = [Zones.instant(o_start, o_zone), o_end,
                    str(override.get("SUMMARY", summary)), uid]
        else:
            item = [Zones.instant(wall, zone),
                    Zones.instant(wall + length, zone) if length is not None else None, summary,
                    uid]
        out.append(item)
    # An override of an occurrence the rule does not have is a fault of the file.
    for wall in moved:
        out.append(["override of no occurrence " + as_text(wall), None, summary, uid])

    def day(value):
        if isinstance(value, str):
            return window[0]
        return value.astimezone(UTC).date() if isinstance(value, datetime.datetime) else value

    return [[as_text(s) if not isinstance(s, str) else s, as_text(e) if e is not None else None,
             t, u] for s, e, t, u in out if window[0] <= day(s) < window[1]]


def read_ics(text, result, window):
    calendar = icalendar.Calendar.from_ical(text)
    result["icalendar"] = "ok"
    zones = Zones(calendar)
    items = [c for c in calendar.walk() if c.name in ("VEVENT", "VTODO")]
    result["components"] = [c.name for c in calendar.walk() if c.name != "VCALENDAR"]
    result["tzids"] = [str(c["TZID"]) for c in calendar.walk("VTIMEZONE")]
    result["uids"] = sorted({str(c.get("UID", "")) for c in items})
    result["x"] = sorted({name for c in items for name in c.keys() if name.startswith("X-")})
    instances = []
    for master in (c for c in items if "RECURRENCE-ID" not in c):
        overrides = [c for c in items
                     if "RECURRENCE-ID" in c and str(c.get("UID")) == str(master.get("UID"))]
        instances += occurrences(zones, master, overrides, window)
    result["instances"] = instances
    # vobject reads the same file on its own, with its own parser of recurrences.
    component = vobject.readOne(text)
    counted = 0
    low = datetime.datetime.combine(window[0], datetime.time())
    high = datetime.datetime.combine(window[1], datetime.time())
    for child in component.getChildren():
        if child.name not in ("VEVENT", "VTODO") or "recurrence-id" in child.contents:
            continue
        starts = child.getrruleset(addRDate=True)
        if starts is None:
            continue
        for start in starts:
            if not isinstance(start, datetime.datetime):
                start = datetime.datetime.combine(start, datetime.time())
            if start.tzinfo is not None:
                start = start.astimezone(UTC).replace(tzinfo=None)
            if start >= high:
                break
            counted += start >= low
    result["vobject"] = "ok"
    result["vobject_occurrences"] = counted


def photos_by_card(text):
    """Each card's PHOTO values as vobject's own line parser reads them (its vCard behaviour
    cuts a vCard 4 data URI at the comma)."""
    cards = []
    for line, _ in vobject.base.getLogicalLines(io.StringIO(text)):
        name, _, value, _ = vobject.base.parseLine(line)
        if name.upper() == "BEGIN" and value.upper() == "VCARD":
            cards.append([])
        elif name.upper() == "PHOTO" and cards:
            cards[-1].append(value)
    return cards


def read_vcf(text, result):
    cards = []
    photos = photos_by_card(text)
    for number, card in enumerate(vobject.readComponents(text)):
        props = {}
        for line in card.getChildren():
            value = line.value
            if isinstance(value, list):
                value = ",".join(str(v) for v in value)
            elif isinstance(value, bytes):
                value = "%d bytes" % len(value)
            props.setdefault(line.name, []).append(str(value))
        if "PHOTO" in props:
            props["PHOTO"] = photos[number]
        cards.append(props)
    result["vobject"] = "ok"
    result["cards"] = cards
    result["components"] = ["VCARD" for _ in cards]
    result["uids"] = sorted(c.get("UID", [""])[0] for c in cards)
    result["x"] = sorted({name for c in cards for name in c if name.startswith("X-")})


def main():
    if len(sys.argv) not in (2, 4):
        sys.stderr.write(__doc__)
        return 2
    root = sys.argv[1]
    window = (datetime.date(2026, 1, 1), datetime.date(2027, 1, 1))
    if len(sys.argv) == 4:
        window = (datetime.date.fromisoformat(sys.argv[2]),
                  datetime.date.fromisoformat(sys.argv[3]))
    results = {}
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(f for f in folders if not f.startswith("."))
        for name in sorted(files):
            if name.startswith(".") or not name.endswith((".ics", ".vcf")):
                continue
            path = os.path.join(folder, name)
            result = {}
            results[os.path.relpath(path, root)] = result
            try:
                with open(path, encoding="utf-8", newline="") as f:
                    text = f.read()
                if name.endswith(".vcf"):
                    read_vcf(text, result)
                else:
                    read_ics(text, result, window)
            except Exception as error:  # the test shows what the reader said
                result["error"] = "%s: %s" % (type(error).__name__, error)
    json.dump(results, sys.stdout, ensure_ascii=False, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
