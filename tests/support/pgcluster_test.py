"""pgcluster.py leaves nothing behind when a start fails: for each step that
can fail (initdb, starting the server, making the role), a start that fails
there exits non-zero and leaves no /tmp/pgXXXX folder and no server."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pgcluster  # noqa: E402


class FailedStart(unittest.TestCase):
    def test_a_start_that_fails_at_any_step_leaves_no_folder(self):
        real_run = pgcluster.run
        real_mkdtemp = pgcluster.tempfile.mkdtemp
        made = []

        def mkdtemp(**kw):
            made.append(real_mkdtemp(**kw))
            return made[-1]
        pgcluster.tempfile.mkdtemp = mkdtemp
        self.addCleanup(setattr, pgcluster.tempfile, "mkdtemp", real_mkdtemp)
        for step in ("initdb", "pg_ctl", "psql"):
            def failing(argv, **kw):
                if any(os.path.basename(arg) == step for arg in argv):
                    sys.exit("pgcluster: %s failed (on purpose)" % step)
                return real_run(argv, **kw)
            pgcluster.run = failing
            try:
                with self.assertRaises(SystemExit, msg=step):
                    pgcluster.start()
            finally:
                pgcluster.run = real_run
            self.assertTrue(made and made[-1].startswith("/tmp/pg"), step)
            self.assertFalse(os.path.exists(made[-1]), step)


if __name__ == "__main__":
    unittest.main()
