#!/usr/bin/python3
"""Self-test of scripts/fuzz --beside on a tree of stand-in targets: what a target that met the
tests' load (its peer late, an input timed out, libFuzzer's time-out handler stuck) is asked to do
again alone, and when that fails the stage; and that no target's run hangs the stage."""
import os
import signal
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TIMEOUT = 60

# A stand-in for a libFuzzer target: like libFuzzer it refuses a corpus folder that does not
# exist and runs an input file given alone; otherwise it plays the mode its .mode file names for
# the replay (-runs=0) or for any later run: ok, peer (its server did not start), timeout, crash,
# stuck (libFuzzer's time-out handler waiting for ever on the allocator's lock: its alarm lines,
# then no end, signals other than KILL ignored; it leaves $0.stuck), stuck-beside (stuck in the
# idle class beside the tests, ok alone) or hang (no end, without a time-out).
TARGET = r"""#!/bin/sh
mode_replay=ok
mode_later=ok
. "$0.mode"
stuck() {
  echo "ALARM: working on the last Unit for 13 seconds"
  echo "       and the timeout value is 10 (use -timeout=N to change)"
  echo "MS: 0 ; base unit: 0000000000000000000000000000000000000000"
  touch "$0.stuck"
  trap '' INT TERM
  exec sleep 3600
}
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
  stuck) stuck ;;
  stuck-beside) case $(chrt -p $$) in *SCHED_IDLE*) stuck ;; esac ;;
  hang) exec sleep 3600 ;;
  timeout)
    echo x >"${prefix}timeout-ab12"
    echo "ERROR: libFuzzer: timeout after 11 seconds"
    echo "Test unit written to ${prefix}timeout-ab12"
    exit 70 ;;
esac
printf '#2\tDONE   cov: 7\n'
"""


class BesideTheTestsTest(unittest.TestCase):
    def run_stage(self, modes, env=None, tests_until_stuck=False):
        """Runs the stage, on one target a (name, replay mode, later mode) of `modes`, beside tests
        that are already over, or with `tests_until_stuck` that run until a target is stuck in a
        slice of fuzzing; no time left for fuzzing after them: the replay, the slices while the
        tests run and the runs again alone happen. Returns (exit status, output); a stage that
        outlasts TIMEOUT fails the test, its processes ended."""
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
            env = dict(os.environ, FUZZ_BUDGET="0", FUZZ_SLICE_ALONE="1", FUZZ_ALARM_GRACE="1",
                       XDG_CACHE_HOME=os.path.join(work, "cache"), **(env or {}))
            with subprocess.Popen(["sh", "-c", 'until [ -e "$1"/*.stuck ]; do sleep 0.1; done',
                                   "sh", folder] if tests_until_stuck else ["true"],
                                  stdout=subprocess.PIPE, start_new_session=True) as tests, \
                 subprocess.Popen([os.path.join(ROOT, "scripts", "fuzz"), "--beside",
                                   os.path.join(work, "tree")],
                                  stdin=tests.stdout, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=env, text=True,
                                  start_new_session=True) as stage:
                tests.stdout.close()
                try:
                    output, _ = stage.communicate(timeout=TIMEOUT)
                except subprocess.TimeoutExpired:
                    for process in (stage, tests):
                        os.killpg(process.pid, signal.SIGKILL)
                    output, _ = stage.communicate()
                    self.fail(f"the stage still ran after {TIMEOUT} s:\n{output}")
            return stage.returncode, output

    def test_a_target_that_met_the_load_runs_again_alone(self):
        cases = [
            # (target, replay, later run, environment, the stage passes, a line of its output)
            ("gssapi_step", "peer", "ok", {}, True, "gssapi_step (again): 2 runs, 7 edges"),
            ("gssapi_step", "peer", "peer", {}, False, "fuzz target gssapi_step failed (again)"),
            ("tls_pin", "timeout", "ok", {}, True, "tls_pin (alone): ran in 1 ms"),
            # The tests are over before the replay starts: it runs all the same.
            ("tls_pin", "crash", "ok", {}, False, "a fuzz target failed on its committed corpus"),
            # A time-out's handler stuck beside the tests, its input unknown: the replay runs
            # again alone, where it is clean.
            ("tls_pin", "stuck-beside", "ok", {}, True,
             "tls_pin (replay): timed out beside the tests and hung in libFuzzer's alarm handler;"
             " killed; its replay runs again alone at the end"),
            ("tls_pin", "stuck-beside", "ok", {}, True, "tls_pin (replay alone): 2 runs, 7 edges"),
            # Stuck alone too.
            ("tls_pin", "stuck", "ok", {}, False,
             "fuzz target tls_pin (replay alone) timed out and hung in libFuzzer's alarm handler;"
             " killed"),
            # No end outside an input: bounded beside the tests after they end, and alone.
            ("tls_pin", "hang", "ok", {"FUZZ_RUN_LIMIT": "2"}, False,
             "fuzz target tls_pin (replay alone) still running 2 s after it started; killed"),
        ]
        for name, replay, later, env, passes, line in cases:
            with self.subTest(name=name, replay=replay, later=later):
                status, output = self.run_stage([(name, replay, later), ("vcard_dates", "ok", "ok")], env)
                self.assertEqual(status == 0, passes, output)
                self.assertIn(line, output.splitlines())
                self.assertNotIn("does not exist", output)

    def test_a_slice_stuck_beside_the_tests_fuzzes_again_alone(self):
        for later, passes, line in [
            ("stuck-beside", True, "tls_pin (again): 2 runs, 7 edges"),
            ("stuck", False, "fuzz target tls_pin (again) timed out and hung in libFuzzer's alarm"
             " handler; killed"),
        ]:
            with self.subTest(later=later):
                status, output = self.run_stage([("tls_pin", "ok", later)], tests_until_stuck=True)
                self.assertEqual(status == 0, passes, output)
                self.assertIn("tls_pin (fuzz): timed out beside the tests and hung in libFuzzer's"
                              " alarm handler; killed; it fuzzes again alone at the end",
                              output.splitlines())
                self.assertIn(line, output.splitlines())
                # Each stuck slice killed by its watcher, not only at the stop's end 30 s later.
                self.assertNotIn("tls_pin (fuzz): killed, 30 s after it was asked to stop",
                                 output.splitlines())


if __name__ == "__main__":
    unittest.main()
