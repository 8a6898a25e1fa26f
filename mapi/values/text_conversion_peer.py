"""The conversion tests' peer: Python's own codecs.

Reads one request per line from standard input, "<operation> <codec> <hex>" ("-" for no bytes),
and answers each with one line holding the hexadecimal bytes of the result:
  encode  UTF-16LE text in, the codec's bytes out (unmappable characters become '?')
  decode  the codec's bytes in (undefined bytes become U+FFFD), UTF-16LE text out
  encode_strict, decode_strict  the same without replacement: "!" when the codec refuses
"""
import sys


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def main():
    out = []
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        operation, codec, data = fields[0], fields[1], unhex(fields[2])
        if operation == "encode":
            result = data.decode("utf-16-le", "surrogatepass").encode(codec, "replace")
        elif operation == "decode":
            result = data.decode(codec, "replace").encode("utf-16-le", "surrogatepass")
        elif operation in ("encode_strict", "decode_strict"):
            try:
                if operation == "encode_strict":
                    result = data.decode("utf-16-le", "surrogatepass").encode(codec)
                else:
                    result = data.decode(codec).encode("utf-16-le", "surrogatepass")
            except UnicodeError:
                out.append("!")
                continue
        else:
            raise SystemExit("unknown operation " + operation)
        out.append(result.hex() if result else "-")
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
