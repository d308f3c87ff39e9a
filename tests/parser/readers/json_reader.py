"""The JSON reader of the tests: Python's json, as game tools and servers
written in Python read their settings. Reads the files named as arguments
and prints one JSON line for each: {"ok": <dump>} or {"err": "<message>"};
the dump keeps the types the reader gave, in the form of the YAML readers
(yaml_reader.py): {"m": [[key, value], ...]}, {"l": [...]}, {"s": text},
{"i": "digits"}, {"f": "<bits of the double>"}, {"b": bool}, null."""
import json
import math
import struct
import sys


def dump(o):
    if o is None:
        return None
    if isinstance(o, dict):
        return {"m": [[{"s": k}, dump(v)] for k, v in o.items()]}
    if isinstance(o, list):
        return {"l": [dump(e) for e in o]}
    if isinstance(o, bool):
        return {"b": o}
    if isinstance(o, int):
        return {"i": str(o)}
    if isinstance(o, float):
        return {"f": "nan" if math.isnan(o) else str(struct.unpack("<q", struct.pack("<d", o))[0])}
    return {"s": o}


def main():
    # Integers of any length, as the reader reads them from a file.
    if hasattr(sys, "set_int_max_str_digits"):
        sys.set_int_max_str_digits(0)
    for name in sys.argv[1:]:
        try:
            with open(name, "rb") as f:
                out = {"ok": dump(json.loads(f.read()))}
        except Exception as e:  # a file the reader cannot load is an outcome to compare
            out = {"err": type(e).__name__ + ": " + str(e).split("\n")[0]}
        sys.stdout.write(json.dumps(out) + "\n")


main()
