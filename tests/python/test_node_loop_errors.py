"""The runtime's event-loop error log stays bounded however fast errors come."""

import asyncio
import logging

from tavix_node import loop_errors


def test_repeated_loop_errors_are_logged_a_few_times_then_summarised(caplog):
    now = [0.0]
    handler = loop_errors.BoundedErrorLog(clock=lambda: now[0])
    loop = asyncio.new_event_loop()
    try:
        out_of_fds = {"message": "socket.accept() out of system resource", "exception": OSError(24, "EMFILE")}
        other = {"message": "Exception in callback x", "exception": ValueError("bad")}
        with caplog.at_level(logging.WARNING):
            for _ in range(1000):
                handler(loop, out_of_fds)
            handler(loop, other)
            full = [r for r in caplog.records if r.name == "asyncio"]
            # The first few of each kind in full; another kind is not held back by the first.
            assert [r.getMessage() for r in full] == (
                [out_of_fds["message"]] * loop_errors.FULL_REPORTS_PER_INTERVAL + [other["message"]])
            caplog.clear()
            now[0] += loop_errors.SUMMARY_INTERVAL_SECONDS
            handler(loop, out_of_fds)  # a new interval: summary first, then reported again
            lines = [r.getMessage() for r in caplog.records]
            hidden = 1000 - loop_errors.FULL_REPORTS_PER_INTERVAL
            assert lines[0] == (f"{hidden} more times in the last 60 s: "
                                "socket.accept() out of system resource (OSError)")
            assert lines[1] == out_of_fds["message"]
            caplog.clear()
            handler.flush()  # nothing hidden since: nothing to say
            assert caplog.records == []
    finally:
        loop.close()
