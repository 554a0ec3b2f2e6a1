#!/usr/bin/env python3
"""Medians of the buffered-stream workloads, from raw.csv, for buffered.gp.

    bench/medians.py RAW_CSV OUT_DAT

Writes one line per transport that ran both the one-way stream and the
message round trip: its title, the median M values/s and the median µs.
"""
import csv
import statistics
import sys
from collections import defaultdict

TITLES = {
    "velmor": "velmor",
    "velmor+coalescing": "velmor,\\ncoalescing",
    "raw": "raw",
    "raw+buffer": "raw, both\\nbuffers",
    "asio": "Boost.Asio",
    "java": "Java\\nstreams",
}


def main(source, target):
    values = defaultdict(list)
    with open(source, newline="") as rows:
        for row in csv.DictReader(rows):
            values[(row["workload"], row["transport"])].append(float(row["value"]))
    with open(target, "w") as out:
        out.write("# transport, median one-way M values/s, median message µs\n")
        for name, title in TITLES.items():
            one_way = values.get(("one-way-int32", name))
            message = values.get(("message", name))
            if one_way and message:
                out.write('"%s" %g %g\n' % (title, statistics.median(one_way),
                                           statistics.median(message)))


if __name__ == "__main__":
    main(*sys.argv[1:3])
