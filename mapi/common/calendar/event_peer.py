"""Calendar items as python3-icalendar reads them, for the calendar mapper's export tests.

  tree HEX   the text (hexadecimal UTF-8); answers one line per component boundary and property,
             each hexadecimal UTF-8: "BEGIN NAME", "PROP NAME;PARAM=value...:value" (parameters
             sorted, RRULE parts sorted, one line per EXDATE value) and "END NAME"; then "end"
"""
import sys

from icalendar import Calendar


def text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8")
    return str(value)


def values_of(name, value):
    ical = text(value.to_ical())
    if name == "RRULE":
        # The defaults, which libical leaves out.
        parts = [p for p in ical.split(";") if p not in ("INTERVAL=1", "WKST=MO")]
        return [";".join(sorted(parts))]
    if name == "EXDATE":
        return ical.split(",")
    return [ical]


def tree(component, out):
    out.append("BEGIN " + component.name)
    for name, value in component.property_items(recursive=False, sorted=False):
        if name in ("BEGIN", "END"):
            continue
        values = value if isinstance(value, list) else [value]
        for each in values:
            params = getattr(each, "params", {})
            parameters = sorted("%s=%s" % (key.upper(), text(params[key])) for key in params)
            head = "PROP " + name + "".join(";" + p for p in parameters)
            for item in values_of(name, each):
                out.append(head + ":" + item)
    for child in component.subcomponents:
        tree(child, out)
    out.append("END " + component.name)


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "tree" and len(words) == 2:
        out = []
        tree(Calendar.from_ical(bytes.fromhex(words[1]).decode("utf-8")), out)
        for each in out:
            print(each.encode("utf-8").hex())
        print("end", flush=True)
    else:
        print("error", flush=True)
