"""Bounded logging of the event loop's own errors.

Some of them repeat as fast as outside clients can make them: when the process is out
of file descriptors, every connection the dashboard's listener cannot accept is one
error with a traceback, many times a second. The first few of each kind per interval
are logged as usual; the rest are counted and summarised in one line per interval.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Callable

log = logging.getLogger("tavix.node.loop")

# Errors of one kind logged in full per interval; the rest go into the summary.
FULL_REPORTS_PER_INTERVAL = 3
SUMMARY_INTERVAL_SECONDS = 60.0
# Kinds tracked at once (a kind is the error's message and exception type, both fixed
# texts of the loop, so this is never reached in practice; it bounds the table anyway).
MAX_KINDS = 64


class BoundedErrorLog:
    """An event-loop exception handler that rate-limits what it passes on."""

    def __init__(self, clock: Callable[[], float] = time.monotonic):
        self._clock = clock
        self._window_start = clock()
        self._seen: dict[tuple[str, str], int] = {}

    def __call__(self, loop: asyncio.AbstractEventLoop, context: dict) -> None:
        self._maybe_summarise()
        exc = context.get("exception")
        kind = (str(context.get("message", "")), type(exc).__name__ if exc is not None else "")
        count = self._seen.get(kind)
        if count is None and len(self._seen) >= MAX_KINDS:
            kind = ("other loop errors", "")
            count = self._seen.get(kind)
        self._seen[kind] = (count or 0) + 1
        if (count or 0) < FULL_REPORTS_PER_INTERVAL:
            loop.default_exception_handler(context)
            if count == FULL_REPORTS_PER_INTERVAL - 1:
                log.warning("%s: further ones are counted and summarised every %.0f s", kind[0],
                            SUMMARY_INTERVAL_SECONDS)

    def _maybe_summarise(self) -> None:
        if self._clock() - self._window_start >= SUMMARY_INTERVAL_SECONDS:
            self._summarise()

    def _summarise(self) -> None:
        now = self._clock()
        for (message, exc_type), count in self._seen.items():
            hidden = count - FULL_REPORTS_PER_INTERVAL
            if hidden > 0:
                log.warning("%d more times in the last %.0f s: %s%s", hidden, now - self._window_start,
                            message, f" ({exc_type})" if exc_type else "")
        self._seen.clear()
        self._window_start = now

    def flush(self) -> None:
        """Reports what is still counted (at exit)."""
        self._summarise()
