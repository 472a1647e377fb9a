"""What the event loop reports when it runs out of descriptors, kept to a few lines.

When every descriptor is in use, asyncio's accept loop reports the failed accept (with its
traceback) and tries again a second later, for as long as the shortage lasts; handlers
that fail to open a socket or file report the same. Out of descriptors is one condition,
not a stream of crashes: the first report is one warning line without a traceback, and
while it goes on, one line a minute says how many more there were. Every other report
goes to the loop's default handler as before."""

from __future__ import annotations

import asyncio
import errno
import logging
import time

log = logging.getLogger("tavix.node")

SHORTAGE_ERRNOS = frozenset({errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM})
SUMMARY_SECONDS = 60.0


class ShortageReports:
    """A loop exception handler; `clock` is for tests."""

    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self._window_start: float | None = None
        self._last: float | None = None
        self._counted = 0

    def __call__(self, loop: asyncio.AbstractEventLoop, context: dict) -> None:
        exc = context.get("exception")
        if not (isinstance(exc, OSError) and exc.errno in SHORTAGE_ERRNOS):
            loop.default_exception_handler(context)
            return
        now = self._clock()
        going_on = self._last is not None and now - self._last < SUMMARY_SECONDS
        self._last = now
        if self._window_start is not None and now - self._window_start >= SUMMARY_SECONDS:
            if self._counted:
                log.warning("out of system resources: %d more reports in the last %.0f s (%s)",
                            self._counted, now - self._window_start, exc.strerror)
            self._window_start = now if going_on and self._counted else None
            self._counted = 0
            if self._window_start is not None:
                self._counted = 1
                return
        if self._window_start is None:
            self._window_start = now
            log.warning("%s: %s; further reports summarised once a minute",
                        context.get("message", "out of system resources"), exc.strerror)
            return
        self._counted += 1


def install(loop: asyncio.AbstractEventLoop) -> None:
    loop.set_exception_handler(ShortageReports())
