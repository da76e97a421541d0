#!/usr/bin/env python3
"""Prints, for each ZONE@EPOCH argument, the zone's offset from UTC in seconds
and whether daylight saving is in force, as Python's zoneinfo reads the
system's time-zone database: one line "ZONE EPOCH OFFSET DST" per argument."""

import datetime
import sys
import zoneinfo

for arg in sys.argv[1:]:
    zone, epoch = arg.rsplit("@", 1)
    moment = datetime.datetime.fromtimestamp(int(epoch), zoneinfo.ZoneInfo(zone))
    offset = int(moment.utcoffset().total_seconds())
    dst = 1 if moment.dst() else 0
    print(zone, epoch, offset, dst)
