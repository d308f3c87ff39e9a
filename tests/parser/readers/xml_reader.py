#!/usr/bin/env python3
"""Reads each XML file named on the command line with an XML parser and prints
one JSON line per file: the [name, value] of every <property> element in
document order (comments are no elements), or {"error": ...} when the file
does not parse."""
import json
import sys
import xml.etree.ElementTree as ET

for f in sys.argv[1:]:
    try:
        root = ET.parse(f).getroot()
        print(json.dumps([[e.get("name"), e.get("value")] for e in root.iter("property")]))
    except ET.ParseError as e:
        print(json.dumps({"error": str(e)}))
