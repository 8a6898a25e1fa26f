#!/usr/bin/python3
"""Self-test of scripts/fuzz --beside on a tree of stand-in targets: what a target that met the
tests' load (its peer late, an input timed out) is asked to do again alone, and when that fails
the stage."""
import os
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TIMEOUT = 60

# A stand-in for a libFuzzer target: like libFuzzer it refuses a corpus folder that does not
# exist and runs an input file given alone; otherwise it plays the mode its .mode file names for
# the replay (-runs=0) or for any later run: ok, peer (its server did not start), timeout or
# crash.
TARGET = r"""#!/bin/sh
mode_replay=ok
mode_later=ok
. "$0.mode"
replay=0
prefix=
for a in "$@"; do
  case $a in
    -runs=0) replay=1 ;;
    -artifact_prefix=*) prefix=${a#-artifact_prefix=} ;;
    -*) ;;
    *)
      if [ ! -e "$a" ]; then echo "ERROR: The required directory \"$a\" does not exist"; exit 1; fi
      if [ -f "$a" ]; then echo "Executed $a in 1 ms"; exit 0; fi ;;
  esac
done
if [ $replay = 1 ]; then mode=$mode_replay; else mode=$mode_later; fi
case $mode in
  peer) echo "a peer did not start in time"; exit 1 ;;
  crash) echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow"; exit 1 ;;
  timeout)
    echo x >"${prefix}timeout-ab12"
    echo "ERROR: libFuzzer: timeout after 11 seconds"
    echo "Test unit written to ${prefix}timeout-ab12"
    exit 70 ;;
esac
printf '#2\tDONE   cov: 7\n'
"""


class BesideTheTestsTest(unittest.TestCase):
    def run_stage(self, modes):
        """Runs the stage beside tests that are already over, on one target a (name, replay
        mode, later mode) of `modes`, no time left for fuzzing: only the replay and the runs
        again alone happen. Returns (exit status, output)."""
        with tempfile.TemporaryDirectory() as work:
            folder = os.path.join(work, "tree", "fuzz")
            os.makedirs(folder)
            for name, replay, later in modes:
                # Real targets' names: the stage reads their committed corpora.
                self.assertTrue(os.path.isdir(os.path.join(ROOT, "fuzz", "corpus", name)), name)
                path = os.path.join(folder, name + "_fuzz")
                with open(path, "w") as out:
                    out.write(TARGET)
                os.chmod(path, stat.S_IRWXU)
                with open(path + ".mode", "w") as out:
                    out.write(f"mode_replay={replay}\nmode_later={later}\n")
            env = dict(os.environ, FUZZ_BUDGET="0", FUZZ_SLICE_ALONE="1",
                       XDG_CACHE_HOME=os.path.join(work, "cache"))
            done = subprocess.run([os.path.join(ROOT, "scripts", "fuzz"), "--beside",
                                   os.path.join(work, "tree")],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=env, timeout=TIMEOUT, text=True)
            return done.returncode, done.stdout

    def test_a_target_that_met_the_load_runs_again_alone(self):
        cases = [
            # (target, replay, later run, the stage passes, a line of its output)
            ("gssapi_step", "peer", "ok", True, "gssapi_step (again): 2 runs, 7 edges"),
            ("gssapi_step", "peer", "peer", False, "fuzz target gssapi_step failed (again)"),
            ("tls_pin", "timeout", "ok", True, "tls_pin (alone): ran in 1 ms"),
            # The tests are over before the replay starts: it runs all the same.
            ("tls_pin", "crash", "ok", False, "a fuzz target failed on its committed corpus"),
        ]
        for name, replay, later, passes, line in cases:
            with self.subTest(name=name, replay=replay, later=later):
                status, output = self.run_stage([(name, replay, later), ("vcard_dates", "ok", "ok")])
                self.assertEqual(status == 0, passes, output)
                self.assertIn(line, output.splitlines())
                self.assertNotIn("does not exist", output)


if __name__ == "__main__":
    unittest.main()
