"""Running dornvex in a child interpreter, so that a crash, a hang or a
signal fails a test instead of taking pytest down with it.

The child gets the parent's module search path (so it imports the same
dornvex build), runs a script and talks to the parent one line at a time on
its standard output.
"""

import os
import selectors
import signal
import subprocess
import sys
import textwrap
import time


def child_env(extra=None, without=()):
    """The environment of a child interpreter (or of a program that embeds
    one): this one's, with the parent's module search path as PYTHONPATH,
    so that it imports the same dornvex build, and faulthandler on; the
    variables in `without` removed, then `extra` added."""
    env = {k: v for k, v in os.environ.items() if k not in without}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHONFAULTHANDLER"] = "1"
    env.update(extra or {})
    return env


def run(code, timeout=120, env=None):
    """Runs `code` to its end; returns the CompletedProcess."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=child_env(env),
        timeout=timeout,
    )


class Child:
    """A child interpreter running `code`, read line by line with deadlines."""

    def __init__(self, code, env=None):
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", textwrap.dedent(code)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=child_env(env),
        )
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)

    def line(self, timeout):
        """The next line of output, or None when none came within `timeout`
        seconds or the child ended without one."""
        if not self.selector.select(timeout):
            return None
        text = self.process.stdout.readline()
        return text.rstrip("\n") if text else None

    def expect(self, prefix, timeout):
        """The next line, which must start with `prefix`."""
        start = time.monotonic()
        got = self.line(timeout)
        if got is None or not got.startswith(prefix):
            raise AssertionError(
                f"expected {prefix!r} within {timeout} s, got {got!r} after "
                f"{time.monotonic() - start:.2f} s",
                self.stop(),
            )
        return got

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def stop(self):
        """Ends the child (if still running) and returns its standard error."""
        if self.process.poll() is None:
            self.process.kill()
        try:
            _, err = self.process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            err = ""
        return err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.selector.close()
