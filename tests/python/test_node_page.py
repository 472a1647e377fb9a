"""The dashboard page in headless Chromium, against an in-process node whose control
plane is a stand-in the test feeds: the page follows the node live, writes whatever
peers send as text (never as markup), and its form reports refusals. Browser and
server share a network namespace made by the test (the browser is never let out)."""

import asyncio
import os
import threading
import weakref

import pytest

from browser import Browser
from conftest import ARTIFACTS_DIR
from netns import entered, namespace
from tavix_bindings import PyFromSwarm
from tavix_node.dashboard import Dashboard
from tavix_node.node import Node
from tavix_node.state import NodeState
from standin import StandInControlPlane

pytestmark = pytest.mark.timeout(180)

ARTIFACTS = ARTIFACTS_DIR / "runtime-page"
PEER = "12D3KooWHostileHostileHostileHostileHostileHostile1"
HOSTILE = '<img src=x onerror="document.body.dataset.owned=1">'


class NodeThread:
    """A node and its dashboard on 127.0.0.1:52415 of namespace `ns`, on a loop of their own."""

    def __init__(self, ns):
        self.loop = asyncio.new_event_loop()
        control = StandInControlPlane()
        self.state = NodeState("12D3KooWPageTestPageTestPageTestPageTestPageTest1")
        self.node = Node(control, self.state, topics=["tavix-test"])
        self.control = weakref.proxy(control)  # the node's is the only reference, as in the runtime
        self.dashboard = Dashboard(self.node, self.state)
        started = threading.Event()

        def run():
            with entered(ns):
                asyncio.set_event_loop(self.loop)
                self.loop.run_until_complete(self.node.start())
                self.loop.run_until_complete(self.dashboard.start())
                started.set()
                self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        assert started.wait(30)

    def feed(self, *events):
        for event in events:
            self.loop.call_soon_threadsafe(self.control.events.put_nowait, event)

    def stop(self):
        async def down():
            await self.dashboard.stop()
            await self.node.close()
        asyncio.run_coroutine_threadsafe(down(), self.loop).result(20)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def test_the_page_follows_the_node_and_shows_what_peers_send_as_plain_text(tmp_path):
    with namespace(f"tvpg{os.getpid()}") as ns:
        node = NodeThread(ns)
        try:
            with Browser(tmp_path / "chromium", ns) as page:
                # Without the token the page still loads, and says how to get in.
                page.open("http://127.0.0.1:52415/")
                page.wait_for('document.getElementById("access").hidden === false')
                assert page.evaluate('document.getElementById("live").textContent') == "no access"
                # The printed sign-in link leaves the address bar at once.
                page.open(node.dashboard.link, lands_on="http://127.0.0.1:52415/")
                page.wait_for('document.getElementById("live").textContent === "live"')
                assert page.evaluate('document.getElementById("node-id").textContent') == node.state.node_id
                assert page.evaluate('document.getElementById("no-peers").hidden') is False

                node.feed(PyFromSwarm.Connection(PEER, True, "10.78.0.2", 4001),
                          PyFromSwarm.Message(PEER, HOSTILE, HOSTILE.encode()),
                          PyFromSwarm.Message(PEER, "telemetry", b"cpu=3%"))
                page.wait_for("document.querySelectorAll('.stream').length === 2")
                assert page.evaluate('document.getElementById("peer-count").textContent') == "1"
                assert page.evaluate("document.querySelector('#peers tbody tr').textContent").startswith(
                    f"{PEER[:8]}…{PEER[-6:]}connected (1)10.78.0.2:4001")
                # Markup from a peer is shown, not run.
                assert page.evaluate("document.querySelectorAll('img').length") == 0
                assert page.evaluate("document.body.dataset.owned") is None
                streams = page.evaluate("""[...document.querySelectorAll('.stream')].map((s) =>
                    [s.dataset.overlay, s.dataset.topic, s.querySelector('.payload').textContent])""")
                assert streams == [["gossipsub", HOSTILE, HOSTILE], ["telemetry", "telemetry", "cpu=3%"]]

                # The form: a refusal is explained, an accepted message shows as sent.
                result = page.evaluate("""(async () => {
                  const form = document.getElementById("publish");
                  form.topic.value = "nobody";
                  form.querySelector("button").click();
                  for (let i = 0; i < 50; i++) {
                    const t = document.getElementById("publish-result").textContent;
                    if (t.startsWith("not sent") || t.startsWith("published")) return t;
                    await new Promise((r) => setTimeout(r, 100));
                  }
                })()""")
                assert result.startswith("not sent: No peers are currently subscribed")
                page.evaluate("""(() => { const f = document.getElementById("publish");
                    f.topic.value = "tavix-test"; f.message.value = "from the page";
                    f.querySelector("button").click(); })()""")
                page.wait_for("""[...document.querySelectorAll('.stream[data-topic="tavix-test"] li.out')]
                    .some((li) => li.textContent.includes("from the page"))""")
                assert node.control.published == [("tavix-test", b"from the page")]
                assert page.evaluate('document.getElementById("publish-errors").textContent') == \
                    "gossipsub/no_peers: 1"
                page.screenshot(ARTIFACTS / "page.png")

                node.feed(PyFromSwarm.Connection(PEER, False, "", 0))
                page.wait_for('document.getElementById("peer-count").textContent === "0"')
                assert page.evaluate("document.querySelectorAll('#history tbody tr').length") == 2
        finally:
            node.stop()
