"""The progress display of the ``dornvex`` command on standard error."""

from __future__ import annotations

import os
import threading
from collections.abc import Sequence
from typing import TYPE_CHECKING, Callable

from dornvex_models.errors import optional
from dornvex_models.safe_text import rich_markup, rich_text
from dornvex_models.system import StrPath

if TYPE_CHECKING:
    from rich.console import Console
    from rich.progress import TaskID

PROGRESS_DELAY = 0.5  # seconds before the progress display appears


class ProgressDisplay:
    """A rich progress display on standard error while models are analysed:
    only on a terminal, and only once the work has taken more than
    ``PROGRESS_DELAY`` seconds; it disappears when closed."""

    def __init__(self, console: Console, models: Sequence[StrPath]) -> None:
        self.console = console
        self.models = models
        self.enabled = console.is_terminal
        self._lock = threading.Lock()
        self._started = self._closed = False
        self._tasks: dict[int, TaskID] = {}
        self._done = self._failed = 0
        if not self.enabled:
            return
        rich = optional("rich.progress", "rich", "the report command")
        self.progress = rich.Progress(
            rich.SpinnerColumn(),
            rich.TextColumn("{task.description}"),
            rich.BarColumn(),
            rich.TextColumn("{task.fields[count]}"),
            rich.TimeElapsedColumn(),
            rich.TimeRemainingColumn(),
            console=console,
            transient=True,
            redirect_stdout=False,
            redirect_stderr=False,
        )
        self.overall = self.progress.add_task(
            "models", total=len(models), count="0/%d" % len(models)
        )
        self._timer = threading.Timer(PROGRESS_DELAY, self._start)
        self._timer.daemon = True
        self._timer.start()

    def _start(self) -> None:
        with self._lock:
            if not self._closed and not self._started:
                self.progress.start()
                self._started = True

    def stage(self, index: int, name: str) -> None:
        if not self.enabled:
            return
        label = "%s: %s" % (rich_markup(os.path.basename(self.models[index])), name)
        with self._lock:
            if index in self._tasks:
                self.progress.update(self._tasks[index], description=label)
            else:
                self._tasks[index] = self.progress.add_task(label, total=None, count="")

    def done(self, index: int, ok: bool = True) -> None:
        """Model ``index`` has finished (``ok``: reported, else failed); the
        overall line shows models done and failed and, from the pace so
        far, an estimate of the time left."""
        if not self.enabled:
            return
        with self._lock:
            task = self._tasks.pop(index, None)
            if task is not None:
                self.progress.remove_task(task)
            self._done += 1
            self._failed += not ok
            count = "%d/%d done" % (self._done, len(self.models))
            if self._failed:
                count += ", %d failed" % self._failed
            self.progress.update(self.overall, completed=self._done, count=count)

    def error(self, text: str) -> None:
        """One line ``dornvex: text`` on standard error (control characters
        made visible, no markup)."""
        with self._lock:
            self.console.print(rich_text("dornvex: " + text), soft_wrap=True)

    def warning(self, text: str) -> None:
        self.error(text)

    def above(self, write: Callable[[], object]) -> None:
        """Calls ``write()`` (which prints to standard output) with the
        display taken off the terminal meanwhile, so that the two do not mix."""
        with self._lock:
            live = self.enabled and self._started and not self._closed
            if live:
                self.progress.stop()
            try:
                write()
            finally:
                if live:
                    self.progress.start()

    def close(self) -> None:
        if not self.enabled:
            return
        self._timer.cancel()
        with self._lock:
            self._closed = True
            if self._started:
                self.progress.stop()
