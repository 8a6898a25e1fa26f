#!/usr/bin/python3
"""Peer of the mailbox-name tests: Dovecot's doveadm converts between UTF-8 and modified UTF-7.

Input lines, every text in hexadecimal ("-" for none):
    doveadm <path of doveadm>          (first line)
    encode <UTF-8 name>               -> the modified UTF-7 form, or "!" when refused
    decode <modified UTF-7 name>      -> the UTF-8 form, or "!" when refused
One output line per request, in order.

The names of one direction go to one doveadm run, each followed by a sentinel name, so that each
name's output is the stretch before its sentinel. doveadm may print part of a name it refuses,
so the verdict comes from its error lines, which quote the refused name; a name with a line
break could not be told apart there and gets a run of its own, judged by the exit status.
"""
import subprocess
import sys

SENTINEL = b"SorvanSentinel"
ERROR_PREFIX = b"Error: Mailbox name not valid "


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def run_doveadm(doveadm, to_utf8, names):
    command = [doveadm, "mailbox", "mutf7"] + (["-7"] if to_utf8 else []) + ["--"] + names
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)


def refused_names(stderr):
    refused = set()
    for line in stderr.split(b"\n"):
        if not line:
            continue
        if not line.startswith(ERROR_PREFIX) or b": " not in line[len(ERROR_PREFIX):]:
            sys.exit("unexpected doveadm message: %r" % line[:400])
        refused.add(line[len(ERROR_PREFIX):].split(b": ", 1)[1])
    return refused


def convert_alone(doveadm, to_utf8, name):
    run = run_doveadm(doveadm, to_utf8, [name])
    if run.returncode != 0:
        if not run.stderr.startswith(ERROR_PREFIX):
            sys.exit("doveadm failed (exit %d): %r" % (run.returncode, run.stderr[:400]))
        return None
    return run.stdout[:-1]


def convert(doveadm, to_utf8, names):
    batch = [name for name in names if b"\n" not in name and b"\r" not in name]
    arguments = []
    for name in batch:
        arguments += [name, SENTINEL]
    results = {}
    if batch:
        run = run_doveadm(doveadm, to_utf8, arguments)
        refused = refused_names(run.stderr)
        pieces = run.stdout.split(SENTINEL + b"\n")
        if SENTINEL in refused or len(pieces) != len(batch) + 1 or pieces[-1] != b"":
            sys.exit("doveadm gave %d pieces for %d names (exit %d)" % (len(pieces) - 1, len(batch), run.returncode))
        for name, piece in zip(batch, pieces):
            if name in refused:
                results[name] = None
            elif piece.endswith(b"\n"):
                results[name] = piece[:-1]
            else:
                sys.exit("doveadm output without a line end: %r" % piece)
    return [results[name] if name in results else convert_alone(doveadm, to_utf8, name) for name in names]


def main():
    lines = sys.stdin.read().splitlines()
    if not lines or not lines[0].startswith("doveadm "):
        sys.exit("the first request names doveadm")
    doveadm = lines[0].split(" ", 1)[1]
    requests = [line.split(" ") for line in lines[1:]]
    for request in requests:
        if request[0] not in ("encode", "decode") or len(request) != 2:
            sys.exit("unknown request %r" % request)
    answers = {}
    for direction in ("encode", "decode"):
        indexes = [i for i, request in enumerate(requests) if request[0] == direction]
        names = [unhex(requests[i][1]) for i in indexes]
        answers.update(zip(indexes, convert(doveadm, direction == "decode", names)))
    for i in range(len(requests)):
        result = answers[i]
        print("!" if result is None else (result.hex() or "-"))


main()
