#!/usr/bin/python3
"""Runs one peer script of the tests again and again in one interpreter.

A test program asks its Python peers hundreds of questions; an interpreter started for each
spent most of its time importing the standard library's modules (email, imaplib, ...). The
host keeps them imported: each run executes the script afresh as __main__, its standard input
the run's requests and its standard output captured, in the asking program's environment and
folder of the moment, as if it had been started for the run.

    python3 python_peer_host.py SCRIPT

Standard input, a run at a time:  "RUN <e> <f> <r>\\n", then the environment (e bytes of
                                  NAME=VALUE entries, each ended by a NUL), the folder (f bytes)
                                  and the requests (r bytes).
Standard output, for each run:    "STATUS <exit status> <byte count>\\n" and the script's output.
The script's standard error is the host's, and so is what reaches descriptor 1 other than
through sys.stdout. The host ends at the end of its input.
"""
import io
import os
import runpy
import sys
import time
import traceback


def take_environment(block, folder):
    """The asking program's environment and folder (a test may have set TZ or moved since the
    host started)."""
    entries = dict(e.split(b"=", 1) for e in block.split(b"\0") if b"=" in e)
    os.environb.clear()
    os.environb.update(entries)
    time.tzset()
    os.chdir(folder)


def run_once(script, requests):
    """The script's exit status and standard output for one run over `requests`."""
    captured = io.BytesIO()
    saved = sys.stdin, sys.stdout, sys.argv[:], sys.path[:], os.getcwd()
    sys.stdin = io.TextIOWrapper(io.BytesIO(requests), encoding=sys.__stdin__.encoding,
                                 errors=sys.__stdin__.errors, newline="\n")
    sys.stdout = io.TextIOWrapper(captured, encoding=sys.__stdout__.encoding,
                                  errors=sys.__stdout__.errors, newline="\n")
    sys.argv = [script]
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
    status = 0
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit as e:
        if e.code is None:
            status = 0
        elif isinstance(e.code, int):
            status = e.code & 0xFF
        else:
            sys.stderr.write("%s\n" % (e.code,))
            status = 1
    except BaseException:  # noqa: B902 - a failing script is a failed run, never the host's end
        traceback.print_exc()
        status = 1
    finally:
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
        output = captured.getvalue()
        sys.stdin, sys.stdout, sys.argv[:], sys.path[:], cwd = saved
        os.chdir(cwd)
        sys.stderr.flush()
    return status, output


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: python_peer_host.py SCRIPT\n")
        return 2
    script = argv[1]
    commands = sys.stdin.buffer
    # The answers go out on a descriptor of their own; what a script or a program it starts
    # writes to descriptor 1 itself goes to standard error, never into an answer's bytes.
    sys.stdout.flush()
    answers = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    while True:
        head = commands.readline()
        if not head:
            return 0
        words = head.split()
        if len(words) != 4 or words[0] != b"RUN" or not all(w.isdigit() for w in words[1:]):
            sys.stderr.write("python_peer_host: bad command %r\n" % head[:80])
            return 2
        parts = []
        for count in map(int, words[1:]):
            parts.append(commands.read(count))
            if len(parts[-1]) != count:
                sys.stderr.write("python_peer_host: input ended inside a run\n")
                return 2
        environment, folder, requests = parts
        take_environment(environment, folder)
        status, output = run_once(script, requests)
        answers.write(b"STATUS %d %d\n" % (status, len(output)))
        answers.write(output)
        answers.flush()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
