"""A stand-in for NetworkingHandle: the test feeds its events and reads what was
published; some topics are refused the way the control plane refuses them."""

import asyncio
import weakref

from tavix_bindings import AllQueuesFullError, MessageTooLargeError, NoPeersSubscribedToTopicError

# Topics on which the stand-in refuses a publish the way the control plane does.
REFUSALS = {"nobody": NoPeersSubscribedToTopicError, "huge": MessageTooLargeError,
            "stuck": AllQueuesFullError}


class StandInControlPlane:
    """Answers like NetworkingHandle; the test feeds its events and reads its publishes.

    Like the native handle, a pending recv() does not keep the handle alive and ends
    with ConnectionError once the last reference to it goes; a test that keeps feeding
    it after handing it to a node holds it through a weakref.proxy."""

    def __init__(self):
        self.events = asyncio.Queue()
        self.published = []
        self.subscribed = []
        self.released = asyncio.Event()
        weakref.finalize(self, self.released.set)

    def recv(self):
        return asyncio.ensure_future(_next_event(self.events, self.released))

    async def gossipsub_subscribe(self, topic):
        self.subscribed.append(topic)
        return True

    async def listen_addresses(self):
        return ["/ip4/10.9.0.1/tcp/4001"]

    async def gossipsub_publish(self, topic, data):
        if topic in REFUSALS:
            raise REFUSALS[topic]()
        self.published.append((topic, data))


async def _next_event(events: asyncio.Queue, released: asyncio.Event):
    getting = asyncio.ensure_future(events.get())
    ending = asyncio.ensure_future(released.wait())
    try:
        await asyncio.wait([getting, ending], return_when=asyncio.FIRST_COMPLETED)
    finally:
        for waiter in (getting, ending):
            waiter.cancel()
    if getting.done() and not getting.cancelled():
        return getting.result()
    raise ConnectionError("Receiver channel closed unexpectedly")


class StandInDataPlane:
    """Answers like ZenohHandle, with no samples ever. A pending recv() holds its own
    share of the session, so releasing the handle does not end it; cancelled, it fails
    the way a closing session may, with an error of its own. `journal` (a list) gets
    "data recv cancelled" and "data plane released"; publishes to "hang" never end."""

    def __init__(self, journal=None):
        self.journal = [] if journal is None else journal
        self.published = []
        self.linked = []  # far ends link_destinations() reports
        weakref.finalize(self, self.journal.append, "data plane released")

    def recv(self):
        return asyncio.ensure_future(_no_sample(self.journal))

    async def zenoh_subscribe(self, topic):
        pass

    async def zenoh_publish(self, topic, data):
        if topic == "hang":
            await asyncio.Event().wait()
        self.published.append((topic, data))

    async def zenoh_connected_peer_count(self):
        return 0

    async def listen_addresses(self):
        return ["tls/10.9.0.1:7447"]

    async def link_destinations(self):
        return list(self.linked)

    def scouting_address(self):
        return None


async def _no_sample(journal):
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        journal.append("data recv cancelled")
        raise RuntimeError("session closed") from None
