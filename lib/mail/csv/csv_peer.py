"""Python's csv module as the tests' reference for the CSV contact lexer.

One request a line on standard input, one answer a line on standard output; bytes travel as
lower-case hex, "-" standing for none. Bytes are carried through Latin-1, so none is decoded.

  write SEP EOL FINAL HEX... -> HEX of the file csv.writer makes of the cells, one row per
      request line: the cells of a row are joined by "." in the request; rows by "/". SEP is
      "," or ";", EOL "lf" or "crlf", FINAL "1" to end the last row with the line end, "0" not.
  read SEP HEX -> the rows csv.reader reads from the file: rows joined by "/", the cells of a row
      by ".", each cell as HEX ("-" empty).
"""

import csv
import io
import sys


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def tohex(data):
    return data.hex() if data else "-"


def write(sep, eol, final, rows_text):
    rows = [[unhex(c).decode("latin-1") for c in row.split(".")] for row in rows_text.split("/")]
    out = io.StringIO(newline="")
    writer = csv.writer(out, delimiter=sep, lineterminator="\r\n" if eol == "crlf" else "\n",
                        quoting=csv.QUOTE_MINIMAL)
    writer.writerows(rows)
    text = out.getvalue()
    if final == "0":
        text = text[: -(2 if eol == "crlf" else 1)]
    return tohex(text.encode("latin-1"))


def read(sep, data):
    csv.field_size_limit(1 << 24)
    text = unhex(data).decode("latin-1")
    rows = [row for row in csv.reader(io.StringIO(text, newline=""), delimiter=sep, strict=True) if row]
    return "/".join(".".join(tohex(c.encode("latin-1")) for c in row) for row in rows) or "-"


def main():
    for line in sys.stdin:
        words = line.split()
        if words[0] == "write":
            print(write(words[1], words[2], words[3], words[4]))
        elif words[0] == "read":
            print(read(words[1], words[2]))
        else:
            raise SystemExit("unknown request " + words[0])
        sys.stdout.flush()


main()
