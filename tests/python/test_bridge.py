"""The asyncio bridge through a test-only probe module: native faults at the boundary,
the coroutine object's protocol, and the awaitable future's cancellation."""

import asyncio
import time
import subprocess
import sys

import pytest

import tavix_bridge_probe as probe


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    "call, exc_name, base, prefix",
    [
        (lambda: probe.sync_fault(), "NativeFault", BaseException, ""),
        (lambda: run(probe.coroutine_fault()), "NativeFault", BaseException, ""),
        (lambda: run(_await(probe.future_fault)), "AsyncBridgeFault", Exception, "native task failed: "),
    ],
    ids=["synchronous", "coroutine-step", "recv-task"],
)
def test_native_faults_become_the_fault_exceptions(call, exc_name, base, prefix):
    with pytest.raises(BaseException) as info:
        call()
    exc = info.value
    assert type(exc).__name__ == exc_name
    assert isinstance(exc, base)
    if base is BaseException:
        # A broken invariant must not be swallowed by `except Exception`.
        assert not isinstance(exc, Exception)
    assert str(exc).startswith(prefix)
    assert "invariant broken" in str(exc)


async def _await(make):
    return await make()


def test_a_fault_while_converting_a_fault_aborts_with_one_line():
    out = subprocess.run(
        [sys.executable, "-c", "import tavix_bridge_probe as p; p.fault_in_fault(); print('survived')"],
        capture_output=True, text=True, timeout=60,
    )
    assert out.returncode < 0  # killed by SIGABRT
    assert "survived" not in out.stdout
    assert out.stderr.strip().splitlines()[-1] == (
        "tavix_bindings: fault while reporting a native fault; aborting"
    )


def test_error_values_become_runtime_error_with_their_text_and_closed_queues_connection_error():
    with pytest.raises(RuntimeError) as info:
        run(_await(lambda: probe.native_error("publish a/b: the session is gone")))
    assert str(info.value) == "publish a/b: the session is gone"
    assert type(info.value) is RuntimeError

    with pytest.raises(ConnectionError) as info:
        run(_await(probe.send_to_closed))
    assert str(info.value) == "Receiver channel closed unexpectedly"


def test_coroutine_protocol_and_names():
    coro = probe.sleep(0.01)
    assert coro.__name__ == "sleep"
    assert coro.__qualname__ == "probe.sleep"
    assert asyncio.iscoroutine(coro)
    assert run(_await(lambda: coro)) == 0.01
    # A finished coroutine cannot run again.
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_unawaited_coroutine_starts_nothing_and_closing_stops_the_native_wait():
    before = probe.counts()
    probe.sleep(0.01)  # dropped unawaited
    coro = probe.sleep(0.01)
    coro.close()  # closed before starting
    assert probe.counts() == before

    async def main():
        task = asyncio.ensure_future(probe.sleep(30))
        await asyncio.sleep(0.05)
        task.cancel()  # throws CancelledError into the coroutine
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    # The 30 s timer was stopped at once, not left to run out. The native task unwinds
    # on a runtime thread just after the cancellation, so give it a moment to count.
    deadline = time.monotonic() + 2
    while probe.counts() != (before[0], before[1] + 1) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert probe.counts() == (before[0], before[1] + 1)


def test_throw_reraises_the_exception_and_close_is_final():
    async def main():
        coro = probe.sleep(30)
        waiter = coro.send(None)  # started: a future of this loop to wait on
        assert isinstance(waiter, asyncio.Future)
        with pytest.raises(KeyError):
            coro.throw(KeyError("stop"))
        with pytest.raises(RuntimeError):
            coro.send(None)

    run(main())


def test_future_needs_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        probe.sleep_future(0.01)


def test_cancelled_future_stops_its_task_and_timeouts_leave_things_usable():
    async def main():
        before = probe.counts()
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.05):
                await probe.sleep_future(30)
        # The cancellation reached the native task.
        for _ in range(100):
            if probe.counts()[1] == before[1] + 1:
                break
            await asyncio.sleep(0.01)
        assert probe.counts()[1] == before[1] + 1
        assert await probe.sleep_future(0.01) == 0.01

    run(main())


def test_other_python_threads_run_while_a_coroutine_waits():
    import threading
    import time

    ticks = 0
    stop = threading.Event()

    def spin():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    try:
        run(_await(lambda: probe.sleep(0.3)))
    finally:
        stop.set()
        t.join()
    assert ticks > 50
