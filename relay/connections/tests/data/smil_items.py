# Reads a SMIL file with python3's xml.etree and prints, one line per par,
# the par's duration and its items as "tag=src" separated by blanks.
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
body = root.find("body")
for par in body.findall("par"):
    items = ["%s=%s" % (child.tag, child.get("src")) for child in par]
    print(par.get("dur"), " ".join(items))
