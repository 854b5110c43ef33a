#!/usr/bin/env python3
"""Expected rows of the CSV fixtures, read with Python's own `csv` module, not the client's.

    /usr/bin/python3 csv_rows.py > rows.json

Each fixture is read as UTF-8 with a leading byte-order mark dropped, newline="" so quoted line
ends stay as they are; rows whose fields are all empty (blank lines) are left out, as the
import does.
"""
import csv
import json
import pathlib

HERE = pathlib.Path(__file__).resolve().parent

out = {}
for path in sorted(HERE.glob("*.csv")):
    with open(path, encoding="utf-8-sig", newline="") as f:
        rows = [row for row in csv.reader(f) if any(field != "" for field in row)]
    out[path.name] = rows
print(json.dumps(out, ensure_ascii=False, indent=1))
