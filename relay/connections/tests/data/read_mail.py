# Reads one stored mail with python3's email package and prints, one a
# line: each X-MIREL-RCPT-TO value as "RCPT <value>", "AUTH <value>" for
# X-MIREL-Auth-User, "PRIVATE <n>" for the number of X-MIREL header lines in
# all, "SUBJECT <subject>", then "BODY " and the body's repr.
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.compat32)
for value in msg.get_all("X-MIREL-RCPT-TO", []):
    print("RCPT", value)
for value in msg.get_all("X-MIREL-Auth-User", []):
    print("AUTH", value)
print("PRIVATE", sum(1 for k in msg.keys() if k.upper().startswith("X-MIREL")))
print("SUBJECT", msg["Subject"])
print("BODY", repr(msg.get_payload()))
