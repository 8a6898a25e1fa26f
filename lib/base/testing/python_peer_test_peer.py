"""The Python peer host's own test peer: each request line asks for one thing."""
import os
import sys
import time

runs_of_this_module = []  # afresh at each run: the script's globals are its own each time


def main():
    runs_of_this_module.append(1)
    for line in sys.stdin.read().splitlines():
        words = line.split()
        if words == ["pid"]:
            print(os.getpid())
        elif words == ["runs"]:
            print(len(runs_of_this_module))
        elif words[:1] == ["env"]:
            print(os.environ.get(words[1], "-"))
        elif words == ["folder"]:
            print(os.getcwd())
        elif words == ["offset"]:
            print(time.strftime("%z", time.localtime(1719835200)))
        elif words == ["stray"]:
            sys.stdout.flush()
            os.write(1, b"stray bytes on descriptor 1\n")
            print("answer")
        elif words[:1] == ["exit"]:
            sys.exit(int(words[1]))
        elif words == ["raise"]:
            raise RuntimeError("asked to fail")
        elif words == ["die"]:
            sys.stdout.flush()
            os._exit(0)
        else:
            print("unknown %r" % line)


if __name__ == "__main__":
    main()
