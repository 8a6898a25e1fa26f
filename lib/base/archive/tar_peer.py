"""Python's tarfile as an independent peer of the tar tests.

  list ARCHIVE            one line per entry: kind, name (hex), size, mtime, MD5 of the data
  extract ARCHIVE DIR     unpacks the archive into DIR
  header HEX              parses one 512-byte header: kind, name (hex), size, mtime, checksum
  make KIND ARCHIVE       writes an archive with a plain file first, then an entry of KIND
  pack FORMAT ARCHIVE DIR packs the tree DIR (gnu, pax or ustar format), its entries named from "."
"""
import hashlib
import io
import sys
import tarfile

KINDS = {
    tarfile.REGTYPE: "f", tarfile.AREGTYPE: "f", tarfile.DIRTYPE: "d", tarfile.SYMTYPE: "l",
    tarfile.LNKTYPE: "h", tarfile.CHRTYPE: "c", tarfile.BLKTYPE: "b", tarfile.FIFOTYPE: "p",
}


def hexname(name):
    return name.encode("utf-8", "surrogateescape").hex() or "-"


def list_archive(path):
    with tarfile.open(path, "r:") as archive:
        for member in archive:
            digest = "-"
            if member.isfile():
                digest = hashlib.md5(archive.extractfile(member).read()).hexdigest()
            print(KINDS.get(member.type, "?"), hexname(member.name), member.size, member.mtime, digest)


def extract(path, directory):
    with tarfile.open(path, "r:") as archive:
        if hasattr(tarfile, "data_filter"):
            archive.extractall(directory, filter="fully_trusted")
        else:
            archive.extractall(directory)


def header(text):
    member = tarfile.TarInfo.frombuf(bytes.fromhex(text), "utf-8", "surrogateescape")
    print(KINDS.get(member.type, member.type.decode()), hexname(member.name), member.size, member.mtime,
          member.chksum)


def add(archive, name, data=b"", kind=tarfile.REGTYPE, **fields):
    member = tarfile.TarInfo(name)
    member.type = kind
    member.size = len(data) if kind == tarfile.REGTYPE else 0
    member.mtime = 1700000000
    for key, value in fields.items():
        setattr(member, key, value)
    archive.addfile(member, io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def make(kind, path):
    pax = kind.startswith("pax_")
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT if pax else tarfile.GNU_FORMAT) as archive:
        add(archive, "good.txt", b"fine\n")
        if kind == "absolute":
            add(archive, "/tmp/evil.txt", b"evil\n")
        elif kind == "dotdot":
            add(archive, "../evil.txt", b"evil\n")
        elif kind == "nested_dotdot":
            add(archive, "sub/../../evil.txt", b"evil\n")
        elif kind == "trailing_dotdot":
            add(archive, "sub/..", kind=tarfile.DIRTYPE)
        elif kind == "long_dotdot":
            add(archive, "../" + "x" * 150 + "/evil.txt", b"evil\n")
        elif kind == "pax_dotdot":
            add(archive, "ok/../../" + "\u00e9" * 3 + ".txt", b"evil\n")
        elif kind == "pax_sparse":
            sparse = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0"}
            add(archive, "sparse.bin", b"data", pax_headers=sparse)
        elif kind == "symlink":
            add(archive, "link", kind=tarfile.SYMTYPE, linkname="/etc")
        elif kind == "hardlink":
            add(archive, "hard", kind=tarfile.LNKTYPE, linkname="good.txt")
        elif kind == "device":
            add(archive, "null", kind=tarfile.CHRTYPE, devmajor=1, devminor=3)
        elif kind == "fifo":
            add(archive, "pipe", kind=tarfile.FIFOTYPE)
        else:
            raise SystemExit("unknown kind " + kind)


def pack(form, path, directory):
    formats = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}
    with tarfile.open(path, "w", format=formats[form]) as archive:
        archive.add(directory, arcname=".")


def main():
    command = sys.argv[1]
    if command == "list":
        list_archive(sys.argv[2])
    elif command == "extract":
        extract(sys.argv[2], sys.argv[3])
    elif command == "header":
        header(sys.argv[2])
    elif command == "make":
        make(sys.argv[2], sys.argv[3])
    elif command == "pack":
        pack(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        raise SystemExit("unknown command " + command)


main()
