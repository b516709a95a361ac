# Reads a mail file as a mail program would, with python3's email package,
# and prints one line each: the header names in their order, the addresses
# of From, To, Cc and Bcc (comma-separated), the subject, the number of
# defects the parser met, and then the body.
#   python3 parse_mail.py FILE
import email
import email.policy
import email.utils
import sys

with open(sys.argv[1], "rb") as f:
    m = email.message_from_binary_file(f, policy=email.policy.compat32)
print("NAMES=" + ",".join(m.keys()))
for name in ("From", "To", "Cc", "Bcc"):
    addresses = email.utils.getaddresses(m.get_all(name, []))
    print(name.upper() + "=" + ",".join(a for _, a in addresses))
print("SUBJECT=" + str(m["Subject"]))
print("DEFECTS=%d" % len(m.defects))
sys.stdout.write("BODY=" + m.get_payload())
