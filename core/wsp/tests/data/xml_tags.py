# The elements of an XML document in document order, as python3's
# xml.etree reads them: one line with each tag, then one line "  name=value"
# for each of its attributes in document order.
import sys
import xml.etree.ElementTree as ET

for element in ET.parse(sys.argv[1]).getroot().iter():
    print(element.tag)
    for name, value in element.attrib.items():
        print("  %s=%s" % (name, value))
