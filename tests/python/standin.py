"""A stand-in for NetworkingHandle: the test feeds its events and reads what was
published; some topics are refused the way the control plane refuses them."""

import asyncio

from tavix_bindings import AllQueuesFullError, MessageTooLargeError, NoPeersSubscribedToTopicError

# Topics on which the stand-in refuses a publish the way the control plane does.
REFUSALS = {"nobody": NoPeersSubscribedToTopicError, "huge": MessageTooLargeError,
            "stuck": AllQueuesFullError}


class StandInControlPlane:
    """Answers like NetworkingHandle; the test feeds its events and reads its publishes."""

    def __init__(self):
        self.events = asyncio.Queue()
        self.published = []
        self.subscribed = []

    async def recv(self):
        return await self.events.get()

    async def gossipsub_subscribe(self, topic):
        self.subscribed.append(topic)
        return True

    async def listen_addresses(self):
        return ["/ip4/10.9.0.1/tcp/4001"]

    async def gossipsub_publish(self, topic, data):
        if topic in REFUSALS:
            raise REFUSALS[topic]()
        self.published.append((topic, data))
