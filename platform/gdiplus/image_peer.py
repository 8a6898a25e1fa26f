"""Pillow (Debian's python3-pil) writing and reading the pictures of the imaging tests.

One request a line on standard input, one answer a line:
  make FORMAT MODE WIDTH HEIGHT [OPTION=VALUE...]  the file as lower-case hex; the picture is a
      gradient: red grows across, green grows down, blue is their mix; alpha (modes with one)
      falls across. OPTIONs go to Pillow's save (progressive=1, interlace=1, compression=...,
      bits=...). FORMAT is one of Pillow's names (PNG, GIF, BMP, TIFF, JPEG, ICO).
  pixels HEX  the picture's size and its pixels as RGBA, "W H HEX", or "error ...".
"""

import binascii
import io
import sys

from PIL import Image


def gradient(mode, width, height):
    image = Image.new("RGBA", (width, height))
    pixels = image.load()
    for y in range(height):
        for x in range(width):
            r = x * 255 // max(1, width - 1)
            g = y * 255 // max(1, height - 1)
            a = 255 - x * 128 // max(1, width - 1)
            pixels[x, y] = (r, g, (r + g) // 2, a)
    if mode == "P":
        return image.convert("RGB").convert("P", palette=Image.ADAPTIVE, colors=64)
    return image.convert(mode)


def option(text):
    key, value = text.split("=", 1)
    if value.isdigit():
        return key, int(value)
    return key, value


def make(words):
    fmt, mode, width, height = words[0], words[1], int(words[2]), int(words[3])
    options = dict(option(w) for w in words[4:])
    image = gradient(mode, width, height)
    out = io.BytesIO()
    if fmt == "ICO":
        options.setdefault("sizes", [(width, height)])
    image.save(out, format=fmt, **options)
    return out.getvalue().hex()


def pixels(text):
    try:
        image = Image.open(io.BytesIO(binascii.unhexlify(text)))
        image = image.convert("RGBA")
    except Exception as error:  # noqa: BLE001 - any failure is the answer
        return "error " + type(error).__name__
    return "%d %d %s" % (image.width, image.height, image.tobytes().hex())


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "make":
                answer = make(words[1:])
            elif words[0] == "pixels":
                answer = pixels(words[1] if len(words) > 1 else "")
            else:
                answer = "error unknown request"
        except Exception as error:  # noqa: BLE001
            answer = "error " + type(error).__name__ + " " + str(error).replace("\n", " ")
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
