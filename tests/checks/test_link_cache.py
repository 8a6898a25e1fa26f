#!/usr/bin/python3
"""Self-test of the link cache (cmake/link/launch): a link of the same inputs in another clone is
served, any change of what the link reads is not, a failed link keeps nothing, and a served
program is the program the linker makes."""
import filecmp
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LAUNCH = os.path.join(ROOT, "cmake", "link", "launch")
TIMEOUT = 60

# A stand-in linker: notes each run, fails when asked, and writes the bytes of its object and
# archive inputs, those a response file names and the -l libraries of its -L folders.
LINKER = r"""#!/bin/sh
echo run >>"$LINK_RUNS"
[ -z "$LINK_FAILS" ] || exit 3
out=
prev=
dirs=
for a; do
  [ "$prev" = -o ] && out=$a
  case $a in -L*) dirs="$dirs ${a#-L}" ;; esac
  prev=$a
done
mkdir -p "$(dirname "$out")"
: >"$out.part"
emit() {
  for a; do
    case $a in
      @*) emit $(cat "${a#@}") ;;
      -l*) for d in $dirs; do [ -f "$d/lib${a#-l}.a" ] && cat "$d/lib${a#-l}.a" >>"$out.part"; done ;;
      *.o|*.a) cat "$a" >>"$out.part" ;;
    esac
  done
}
emit "$@"
chmod 755 "$out.part"
mv "$out.part" "$out"
"""


class LinkCacheTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.runs = os.path.join(self.work, "runs")
        self.linker = os.path.join(self.work, "bin", "fake-c++")
        os.makedirs(os.path.dirname(self.linker))
        self.write(self.linker, LINKER)
        os.chmod(self.linker, stat.S_IRWXU)
        self.system = os.path.join(self.work, "system")
        self.write(os.path.join(self.system, "libsys.a"), "system library\n")
        self.environment = dict(os.environ, LINK_RUNS=self.runs,
                                SORVAN_LINK_CACHE_DIR=os.path.join(self.work, "cache"))
        for name in ("CCACHE_DISABLE", "SORVAN_LINK_CACHE_DISABLE", "LINK_FAILS"):
            self.environment.pop(name, None)

    @staticmethod
    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)

    def clone(self, name):
        """A clone's build tree with an object, a library of the tree and a response file."""
        top = os.path.join(self.work, name)
        tree = os.path.join(top, "build")
        self.write(os.path.join(tree, "main.o"), "main object\n")
        self.write(os.path.join(tree, "lib", "libparts.a"), "parts archive\n")
        self.write(os.path.join(tree, "extra.o"), "extra object\n")
        self.write(os.path.join(tree, "objects.rsp"), "extra.o\n")
        return top

    def link(self, top, **extra):
        """Links the clone's program through the launcher; returns the launcher's status."""
        tree = os.path.join(top, "build")
        environment = dict(self.environment, SORVAN_LINK_CACHE_BASEDIR=top, **extra)
        command = [LAUNCH, self.linker, "-O1", "main.o", "@objects.rsp", "-o", "bin/program",
                   f"-L{tree}/lib", "-lparts", f"-L{self.system}", "-lsys"]
        return subprocess.run(command, cwd=tree, env=environment, timeout=TIMEOUT).returncode

    def linker_runs(self):
        try:
            with open(self.runs) as runs:
                return len(runs.readlines())
        except FileNotFoundError:
            return 0

    def program(self, top):
        with open(os.path.join(top, "build", "bin", "program")) as program:
            return program.read()

    def test_the_same_link_in_another_clone_is_served(self):
        first, second = self.clone("first"), self.clone("second")
        self.assertEqual(self.link(first), 0)
        self.assertEqual(self.link(second), 0)
        self.assertEqual(self.linker_runs(), 1)
        self.assertEqual(self.program(second), self.program(first))
        self.assertTrue(os.access(os.path.join(second, "build", "bin", "program"), os.X_OK))
        self.assertIn("parts archive", self.program(second))

    def test_a_link_again_unchanged_is_served_and_leaves_nothing_beside(self):
        top = self.clone("first")
        for _ in range(3):
            self.assertEqual(self.link(top), 0)
        self.assertEqual(self.linker_runs(), 1)
        self.assertEqual(os.listdir(os.path.join(top, "build", "bin")), ["program"])

    def test_a_change_of_what_the_link_reads_links_again(self):
        def same_size_and_time(path, text):
            st = os.stat(path)
            with open(path, "w") as out:
                out.write(text)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

        cases = [
            # (what changes, the change made in the second clone before its link)
            ("an object's bytes, its size and time kept",
             lambda top: same_size_and_time(os.path.join(top, "build", "main.o"), "MAIN object\n")),
            ("a library of the tree found by -l",
             lambda top: self.write(os.path.join(top, "build", "lib", "libparts.a"), "new parts\n")),
            ("an object a response file names",
             lambda top: self.write(os.path.join(top, "build", "extra.o"), "other extra\n")),
            ("a system library, touched",
             lambda top: os.utime(os.path.join(self.system, "libsys.a"), (1, 1))),
        ]
        for number, (what, change) in enumerate(cases):
            with self.subTest(what):
                first, second = self.clone(f"first{number}"), self.clone(f"second{number}")
                self.assertEqual(self.link(first), 0)
                runs = self.linker_runs()
                change(second)
                self.assertEqual(self.link(second), 0)
                self.assertEqual(self.linker_runs(), runs + 1)
                # The first clone's program, sharing its inode with the kept copy, is intact.
                self.assertIn("main object", self.program(first))

    def test_a_failed_link_keeps_nothing(self):
        top = self.clone("first")
        self.assertEqual(self.link(top, LINK_FAILS="1"), 3)
        self.assertEqual(self.link(top), 0)
        self.assertEqual(self.linker_runs(), 2)

    def test_a_link_again_in_the_same_tree_leaves_the_kept_copy_alone(self):
        # The second link of a changed input must not write into the file the cache holds.
        top = self.clone("first")
        self.assertEqual(self.link(top), 0)
        kept = os.path.join(self.work, "cache", "results")
        (entry,) = os.listdir(kept)
        self.write(os.path.join(top, "build", "main.o"), "changed main\n")
        self.assertEqual(self.link(top), 0)
        with open(os.path.join(kept, entry)) as copy:
            self.assertIn("main object", copy.read())
        self.assertIn("changed main", self.program(top))

    def test_a_disabled_cache_links_every_time(self):
        top = self.clone("first")
        for _ in range(2):
            self.assertEqual(self.link(top, SORVAN_LINK_CACHE_DISABLE="1"), 0)
        self.assertEqual(self.linker_runs(), 2)

    def test_a_served_program_runs_as_the_linker_made_it(self):
        # The system's compiler and linker, twice through the launcher in two clones.
        for name in ("first", "second"):
            top = os.path.join(self.work, name)
            os.makedirs(os.path.join(top, "build"))
            source = os.path.join(top, "build", "main.c")
            self.write(source, 'int puts(const char *);\nint main(void) { return puts("linked") < 0; }\n')
            subprocess.run(["cc", "-c", "main.c", "-o", "main.o"], cwd=os.path.join(top, "build"),
                           check=True, timeout=TIMEOUT)
            environment = dict(self.environment, SORVAN_LINK_CACHE_BASEDIR=top)
            subprocess.run([LAUNCH, "cc", "main.o", "-o", "program"], cwd=os.path.join(top, "build"),
                           env=environment, check=True, timeout=TIMEOUT)
            done = subprocess.run([os.path.join(top, "build", "program")], stdout=subprocess.PIPE,
                                  text=True, timeout=TIMEOUT)
            self.assertEqual((done.returncode, done.stdout), (0, "linked\n"))
        subprocess.run(["cc", "main.o", "-o", "direct"], cwd=os.path.join(self.work, "second", "build"),
                       check=True, timeout=TIMEOUT)
        self.assertTrue(filecmp.cmp(os.path.join(self.work, "second", "build", "program"),
                                    os.path.join(self.work, "second", "build", "direct"), shallow=False))
        self.assertEqual(len(os.listdir(os.path.join(self.work, "cache", "results"))), 1)


if __name__ == "__main__":
    unittest.main()
