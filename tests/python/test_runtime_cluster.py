"""Two node runtimes in two network namespaces joined by a veth pair: they find each
other by mDNS (and their data planes by multicast scouting), each dashboard shows the
other node, and a message sent with one dashboard's form shows up on the other's page.
Checked through headless Chromium running inside each namespace; the screenshots are
kept under <build>/test-artifacts/runtime-cluster/."""

import os
import re
import shutil

import pytest
from prometheus_client.parser import text_string_to_metric_families

from browser import Browser
from conftest import ARTIFACTS_DIR
from netns import namespace_pair
from runtime_proc import Runtime

pytestmark = pytest.mark.timeout(420)

ARTIFACTS = ARTIFACTS_DIR / "runtime-cluster"
DASHBOARD = "http://127.0.0.1:52415/"
# Discovery, connection and the gossip subscription exchange on a loaded machine.
MEET_SECONDS = 60

SHOWS_PEER = """(() => {{
  const cell = document.querySelector('#peers code[data-peer-id="{peer}"]');
  return !!cell && cell.closest("tr").textContent.includes("connected (");
}})()"""

SHOWS_MESSAGE = """(() => [...document.querySelectorAll('.stream[data-topic="{topic}"] li.in')]
  .some((li) => li.querySelector(".payload").textContent === {text!r}))()"""

LINKED = 'document.querySelector("#data-plane dd.ok")?.textContent === "1"'


def send(browser: Browser, plane: str, topic: str, text: str) -> str:
    """Fills in and submits the page's form; answers the result line it shows."""
    return browser.evaluate(f"""(async () => {{
      const form = document.getElementById("publish");
      form.plane.value = {plane!r};
      form.topic.value = {topic!r};
      form.message.value = {text!r};
      document.getElementById("publish-result").textContent = "";
      form.querySelector("button").click();
      for (let i = 0; i < 100; i++) {{
        const shown = document.getElementById("publish-result").textContent;
        if (shown && shown !== "sending…") return shown;
        await new Promise((r) => setTimeout(r, 100));
      }}
      return "no answer";
    }})()""")


def send_until_accepted(browser: Browser, plane: str, topic: str, text: str, seconds=MEET_SECONDS):
    # Right after two nodes connect, gossip may not know yet that the other subscribes
    # to the topic: the page then says nobody listens, and a person would try again.
    tries = []
    for _ in range(int(seconds)):
        shown = send(browser, plane, topic, text)
        tries.append(shown)
        if shown.startswith("published on "):
            return shown
        browser.evaluate("new Promise((r) => setTimeout(r, 1000))")
    raise AssertionError(f"the page never got the message out: {tries[-3:]}")


def metrics(runtime: Runtime) -> dict:
    status, text = runtime.request("/metrics")
    assert status == 200
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def test_two_nodes_find_each_other_and_a_message_crosses_from_one_page_to_the_other(tmp_path):
    shutil.rmtree(ARTIFACTS, ignore_errors=True)
    ARTIFACTS.mkdir(parents=True)
    print(f"screenshots and logs in {ARTIFACTS}")
    cluster = f"cluster-test-{os.getpid()}"
    with namespace_pair(f"tvcl{os.getpid()}") as (ns_a, ns_b):
        runtimes = [Runtime(ns, tmp_path / ns, "--data-plane", cluster=cluster,
                            log=ARTIFACTS / f"runtime-{name}.log")
                    for ns, name in ((ns_a, "a"), (ns_b, "b"))]
        browsers = []
        try:
            a, b = runtimes
            id_a, id_b = a.wait_ready(), b.wait_ready()
            assert id_a != id_b
            browsers = [Browser(tmp_path / f"chromium-{name}", ns) for ns, name in ((ns_a, "a"), (ns_b, "b"))]
            page_a, page_b = browsers
            page_a.open(DASHBOARD)
            page_b.open(DASHBOARD)
            assert page_a.evaluate('document.getElementById("node-id").textContent') == id_a

            page_a.wait_for(SHOWS_PEER.format(peer=id_b), MEET_SECONDS)
            page_b.wait_for(SHOWS_PEER.format(peer=id_a), MEET_SECONDS)
            page_a.wait_for(LINKED, MEET_SECONDS)
            page_b.wait_for(LINKED, MEET_SECONDS)
            page_a.screenshot(ARTIFACTS / "a-sees-b.png")
            page_b.screenshot(ARTIFACTS / "b-sees-a.png")
            before_a, before_b = metrics(a), metrics(b)

            # The control plane: A's form, B's page.
            text = f"hello from A ({os.getpid()})"
            assert send_until_accepted(page_a, "control", "tavix-test", text) == \
                "published on gossipsub / tavix-test"
            page_b.wait_for(SHOWS_MESSAGE.format(topic="tavix-test", text=text), 30)
            row = page_b.evaluate(
                f"""[...document.querySelectorAll('.stream[data-topic="tavix-test"] li.in')]
                    .find((li) => li.querySelector(".payload").textContent === {text!r}).textContent""")
            assert re.search(rf"from {id_a[:8]}…{id_a[-6:]}", row)

            # The data plane: B's form, A's page.
            data_text = f"bulk from B ({os.getpid()})"
            assert send_until_accepted(page_b, "data", "tavix/test", data_text) == \
                "published on zenoh / tavix/test"
            page_a.wait_for(SHOWS_MESSAGE.format(topic="tavix/test", text=data_text), 30)

            page_a.screenshot(ARTIFACTS / "a-after-messages.png")
            page_b.screenshot(ARTIFACTS / "b-after-messages.png")

            after_a, after_b = metrics(a), metrics(b)
            gossip = (("overlay", "gossipsub"),)
            zenoh = (("overlay", "zenoh"),)
            assert after_a[("tavix_messages_sent_total", gossip)] > before_a[("tavix_messages_sent_total", gossip)]
            assert after_b[("tavix_messages_received_total", gossip)] > \
                before_b[("tavix_messages_received_total", gossip)]
            assert after_b[("tavix_message_bytes_received_total", gossip)] >= \
                before_b[("tavix_message_bytes_received_total", gossip)] + len(text.encode())
            assert after_b[("tavix_messages_sent_total", zenoh)] == before_b[("tavix_messages_sent_total", zenoh)] + 1
            assert after_a[("tavix_messages_received_total", zenoh)] >= 1
            for m in (after_a, after_b):
                assert m[("tavix_connected_peers", ())] == 1
                assert m[("tavix_data_plane_links", ())] == 1
                assert m[("tavix_connection_events_total", (("event", "connected"),))] >= 1

            for browser in browsers:
                browser.close()
            browsers = []
            for runtime in runtimes:
                runtime.terminate()
        except BaseException:
            for name, browser in zip("ab", browsers):  # what the pages showed at the end
                try:
                    browser.screenshot(ARTIFACTS / f"failed-{name}.png")
                except Exception:
                    pass
            raise
        finally:
            for browser in browsers:
                browser.close()
            for runtime in runtimes:
                runtime.kill()
