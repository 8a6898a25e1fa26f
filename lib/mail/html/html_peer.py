"""Python's html.parser as the tests' reference for the HTML-to-text stream.

The parser tokenises the document; the rules of the conversion are applied to its tokens here:
text is kept with each source line break (CR LF, CR or LF) as one blank, the start tags p, br and
div write CR LF, the five entities gt, lt, nbsp, quot and amp (any case) are decoded and every
other reference stays as written, and comments, declarations, processing instructions, tags and
the contents of script, style and title are dropped.

One request a line on standard input, one answer a line on standard output; bytes travel as
lower-case hex, "-" standing for none. Bytes are carried through Latin-1, so none is decoded.

  text HEX -> HEX of the text of the document
"""

import sys
from html.parser import HTMLParser

ENTITIES = {"gt": ">", "lt": "<", "nbsp": " ", "quot": '"', "amp": "&"}
DROPPED = {"script", "style", "title"}


class Reference(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.out = []
        self.dropping = None

    def handle_starttag(self, tag, attrs):
        if self.dropping:
            return
        if tag in ("p", "br", "div"):
            self.out.append("\r\n")
        if tag in DROPPED:
            self.dropping = tag

    def handle_startendtag(self, tag, attrs):
        # A self-closing script, style or title has no contents.
        if not self.dropping and tag in ("p", "br", "div"):
            self.out.append("\r\n")

    def handle_endtag(self, tag):
        if tag == self.dropping:
            self.dropping = None

    def handle_data(self, data):
        if not self.dropping:
            self.out.append(data.replace("\r\n", " ").replace("\r", " ").replace("\n", " "))

    def handle_entityref(self, name):
        if not self.dropping:
            self.out.append(ENTITIES.get(name.lower(), "&" + name + ";"))

    def handle_charref(self, name):
        if not self.dropping:
            self.out.append("&#" + name + ";")


def text_of(document):
    parser = Reference()
    parser.feed(document.decode("latin-1"))
    parser.close()
    return "".join(parser.out).encode("latin-1")


def main():
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "text":
            data = b"" if words[1] == "-" else bytes.fromhex(words[1])
            result = text_of(data)
            print(result.hex() if result else "-")
        else:
            print("error bad request")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
