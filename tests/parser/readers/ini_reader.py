#!/usr/bin/env python3
"""Reads INI files the two ways game servers do and prints one JSON line per
file: {section: {key: value}}, keys before any header under "".

  ini_reader.py last FILE...   Python's configparser (strict=False): the last
                               of a repeated key or section wins.
  ini_reader.py first FILE...  a plain line reader where the first wins: a
                               header is "[name]" optionally followed by a ";"
                               or "#" comment, a key line is the text before
                               the first "=" and the text after it, trimmed.
"""
import configparser
import json
import sys

TOP = "\u2400unnamed"


def last_wins(text):
    cp = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",),
                                   comment_prefixes=("#", ";"), empty_lines_in_values=False,
                                   default_section="\u2400default")
    cp.optionxform = str
    cp.read_string("[" + TOP + "]\n" + text)
    out = {}
    for s in cp.sections():
        out["" if s == TOP else s] = dict(cp.items(s, raw=True))
    return out


def header(line):
    if not line.startswith("["):
        return None
    p = line.find("]", 1)
    while p != -1:
        rest = line[p + 1:].strip()
        if not rest or rest[0] in ";#":
            return line[1:p]
        p = line.find("]", p + 1)
    return None


def first_wins(text):
    out, section = {}, ""
    for raw in text.split("\n"):
        line = raw.strip()
        h = header(line)
        if h is not None:
            section = h
            out.setdefault(section, {})
            continue
        if not line or line[0] in ";#" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        out.setdefault(section, {}).setdefault(key.strip(), value.strip())
    return {s: kv for s, kv in out.items() if kv or s}


def main():
    mode, files = sys.argv[1], sys.argv[2:]
    for f in files:
        with open(f, encoding="utf-8", newline="") as fh:
            text = fh.read().replace("\r\n", "\n")
        try:
            r = last_wins(text) if mode == "last" else first_wins(text)
            if mode == "last" and "" in r and not r[""]:
                del r[""]
        except configparser.Error as e:
            r = {"error": str(e)}
        print(json.dumps(r, sort_keys=True))


main()
