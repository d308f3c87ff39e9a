"""The Python side's YAML readers for the tests: PyYAML (YAML 1.1, safe
loader) and ruamel.yaml (YAML 1.2, safe loader). Reads file names on
standard input, one a line, and prints one JSON line for each:
{"pyyaml": R, "ruamel": R} with R {"ok": <dump>} or {"err": "<message>"};
the dump has the form the SnakeYAML reader gives (YamlReaderSnake.java)."""
import datetime
import json
import math
import struct
import sys

import yaml
from ruamel.yaml import YAML


def dump(o, depth=0):
    if depth > 200:
        return {"o": "deep"}
    if o is None:
        return None
    if isinstance(o, dict):
        return {"m": [[dump(k, depth + 1), dump(v, depth + 1)] for k, v in o.items()]}
    if isinstance(o, (list, tuple)):
        return {"l": [dump(e, depth + 1) for e in o]}
    if isinstance(o, bool):
        return {"b": o}
    if isinstance(o, int):
        return {"i": str(o)}
    if isinstance(o, float):
        return {"f": "nan" if math.isnan(o) else str(struct.unpack("<q", struct.pack("<d", o))[0])}
    if isinstance(o, str):
        return {"s": o}
    if isinstance(o, datetime.datetime):
        return {"t": o.isoformat()}
    if isinstance(o, datetime.date):
        return {"t": o.isoformat()}
    return {"o": type(o).__name__}


def read(load, data):
    try:
        return {"ok": dump(load(data))}
    except Exception as e:  # every reader failure is an outcome to compare
        return {"err": type(e).__name__ + ": " + str(e).split("\n")[0]}


def main():
    ruamel = YAML(typ="safe", pure=True)
    sys.setrecursionlimit(10000)
    for name in sys.stdin.read().split("\n"):
        if not name:
            continue
        with open(name, "rb") as f:
            data = f.read()
        out = {
            "pyyaml": read(lambda d: yaml.load(d, Loader=yaml.SafeLoader), data),
            "ruamel": read(ruamel.load, data),
        }
        sys.stdout.write(json.dumps(out) + "\n")


main()
