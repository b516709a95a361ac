# An independent reading of a UAProf document: python3's xml.etree parses it
# and prints what adaptation reads of it, one "name=value" line each, the
# accept lists as one line per item in document order.
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()


def local(tag):
    return tag.rsplit('}', 1)[-1]


def first(name):
    for element in root.iter():
        if local(element.tag) == name:
            return (element.text or '').strip()
    return None


def items(name):
    for element in root.iter():
        if local(element.tag) == name:
            return [(li.text or '').strip() for li in element.iter() if local(li.tag) == 'li']
    return []


for name in ('ScreenSize', 'MmsMaxImageResolution', 'MmsMaxMessageSize', 'ColorCapable'):
    print('%s=%s' % (name, first(name)))
for name in ('MmsCcppAccept', 'CcppAccept', 'DownloadableSoftwareSupport'):
    for item in items(name):
        print('%s=%s' % (name, item))
