"""Reads one hex-encoded address text per line; prints how Python's ipaddress module reads it:
"ipv4 TEXT", "ipv6 TEXT" (its compressed form) or "error"."""
import ipaddress
import sys

for line in sys.stdin:
    line = line.strip()
    text = bytes.fromhex(line).decode("latin-1") if line != "-" else ""
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        print("error")
        continue
    print(("ipv4 " if address.version == 4 else "ipv6 ") + str(address))
