#!/usr/bin/python3
"""Reads compound files with olefile, which shares no code with libgsf.

Each input line is the path of a file. For each, one line: "ok" followed by one token per element
in olefile's order, "S:<path>" for a storage and "F:<path>:<hex of the content>" for a stream
(path parts joined by "/", UTF-8 as hex), then the root's class id as "C:<hex>"; or "error <reason>".
"""
import sys

import olefile


def main():
    for line in sys.stdin:
        path = line.rstrip("\n")
        if not path:
            continue
        try:
            ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
            tokens = ["ok"]
            for entry in ole.listdir(streams=True, storages=True):
                name = "/".join(entry).encode("utf-8").hex()
                if ole.get_type(entry) == olefile.STGTY_STORAGE:
                    tokens.append("S:" + name)
                else:
                    tokens.append("F:" + name + ":" + (ole.openstream(entry).read().hex() or "-"))
            tokens.append("C:" + (ole.root.clsid or "-"))
            ole.close()
            print(" ".join(tokens), flush=True)
        except Exception as error:  # the test shows what olefile said
            print("error " + type(error).__name__ + ": " + str(error).replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
