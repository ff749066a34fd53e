#!/usr/bin/env python3
"""Reads the exit peer's audit journal in full: records of any length, every
day file, and the flows that were open at a given moment (which a list of
records by day cannot show).

  query-audit.py [--dir DIR] [--from DAY] [--to DAY] [filters]
      prints the matching records, one JSON object per line, as stored.
  query-audit.py --at TIME [--dir DIR] [filters]
      prints, for every flow whose lifetime includes TIME, its last record.

DAY is YYYY-MM-DD (UTC); TIME is an RFC 3339 time such as
2026-12-15T03:16:24Z. Filters: --session ID, --protocol TCP|UDP, --ip ADDRESS
(destination or client), --port N (destination), --event NAME. Lines that are
not records are counted on standard error with their file and line number.

The journal directory is --dir, else $ZANDRO_AUDIT_DIR, else
$XDG_STATE_HOME/zandro/audit, else ~/.local/state/zandro/audit."""

import argparse
import datetime
import ipaddress
import json
import os
import re
import sys

DAY_FILE = re.compile(r"^(\d{4}-\d{2}-\d{2})\.jsonl$")


def journal_dir(given):
    if given:
        return given
    if os.environ.get("ZANDRO_AUDIT_DIR"):
        return os.environ["ZANDRO_AUDIT_DIR"]
    if os.environ.get("XDG_STATE_HOME"):
        return os.path.join(os.environ["XDG_STATE_HOME"], "zandro", "audit")
    return os.path.join(os.path.expanduser("~"), ".local", "state", "zandro", "audit")


def parse_time(text):
    """Milliseconds since the epoch of an RFC 3339 time."""
    moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))
    if moment.tzinfo is None:
        raise ValueError(f"{text}: a time needs Z or an offset")
    return int(moment.timestamp() * 1000)


def day_files(directory, first, last):
    names = sorted(name for name in os.listdir(directory) if DAY_FILE.match(name))
    for name in names:
        day = name[:10]
        if (first is None or day >= first) and (last is None or day <= last):
            yield os.path.join(directory, name)


def records(paths, damaged):
    """Every record of the files, in order; damaged lines are counted."""
    for path in paths:
        with open(path, "rb") as f:
            for number, raw in enumerate(f, 1):
                try:
                    record = json.loads(raw)
                    if not isinstance(record, dict) or not isinstance(record.get("event"), str):
                        raise ValueError("not a record")
                except ValueError:
                    damaged.append(f"{path}:{number}")
                    continue
                yield raw.rstrip(b"\n").decode("utf-8", "replace"), record


def same_address(text, wanted):
    try:
        return ipaddress.ip_address(text) == wanted
    except ValueError:
        return False


def matches(record, options):
    if options.session is not None and record.get("session_id") != options.session:
        return False
    if options.event is not None and record.get("event") != options.event:
        return False
    if options.protocol is not None and record.get("protocol") != options.protocol:
        return False
    if options.port is not None and record.get("destination_port") != options.port:
        return False
    if options.ip is not None:
        wanted = ipaddress.ip_address(options.ip)
        if not any(same_address(str(record.get(key, "")), wanted)
                   for key in ("destination_ip", "client_ip", "client_tunnel_ip")):
            return False
    return True


def flows_open_at(stream, moment, options):
    """The last record of every flow whose lifetime includes `moment`. A flow
    without a flow_end counts as open from its start to the end of the
    journal, as the exit peer may have stopped before it could finish it."""
    last = {}
    for line, record in stream:
        if record.get("event", "").startswith("flow_") and "flow_id" in record:
            last[record["flow_id"]] = (line, record)
    for line, record in last.values():
        try:
            start = parse_time(record["started_at"])
        except (KeyError, ValueError, AttributeError):
            continue
        finished = record.get("event") == "flow_end"
        end = start + int(record.get("duration_ms", 0)) if finished else None
        if start <= moment and (end is None or moment <= end) and matches(record, options):
            yield line


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir")
    parser.add_argument("--from", dest="first", metavar="DAY")
    parser.add_argument("--to", dest="last", metavar="DAY")
    parser.add_argument("--at", metavar="TIME")
    parser.add_argument("--session")
    parser.add_argument("--protocol", choices=("TCP", "UDP"))
    parser.add_argument("--ip")
    parser.add_argument("--port", type=int)
    parser.add_argument("--event")
    options = parser.parse_args(argv)
    try:
        if options.ip is not None:
            ipaddress.ip_address(options.ip)
        moment = parse_time(options.at) if options.at else None
    except ValueError as e:
        parser.error(str(e))

    directory = journal_dir(options.dir)
    damaged = []
    try:
        if moment is not None:
            # A flow open at that moment may have started on any earlier day;
            # one that ended after that day is open at the moment whatever
            # its end, so later days need not be read.
            day = datetime.datetime.fromtimestamp(moment / 1000, datetime.timezone.utc).date().isoformat()
            stream = records(day_files(directory, None, day), damaged)
            output = flows_open_at(stream, moment, options)
        else:
            stream = records(day_files(directory, options.first, options.last), damaged)
            output = (line for line, record in stream if matches(record, options))
        for line in output:
            print(line)
    except OSError as e:
        print(f"query-audit.py: {e}", file=sys.stderr)
        return 1
    if damaged:
        print(f"{len(damaged)} damaged or incomplete lines: {', '.join(damaged[:20])}"
              f"{' …' if len(damaged) > 20 else ''}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
