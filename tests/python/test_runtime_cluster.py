"""Two node runtimes in two network namespaces joined by a veth pair: they find each
other by mDNS (and their data planes by multicast scouting), each dashboard shows the
other node, and a message sent with one dashboard's form shows up on the other's page.
Checked through headless Chromium running inside each namespace; the screenshots are
kept under <build>/test-artifacts/runtime-cluster/. And such a pair, once it has carried
messages on both planes, stops cleanly on SIGTERM, round after round."""

import json
import os
import re
import shutil
import signal
import time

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
            # As the desktop app opens them: a one-time sign-in link from each node.
            for page, runtime in ((page_a, a), (page_b, b)):
                status, reply = runtime.request("/api/login", "POST")
                assert status == 200, reply
                page.open(json.loads(reply)["url"], lands_on=DASHBOARD)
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
            for name, browser in zip("ab", browsers, strict=False):  # what the pages showed at the end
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


# Rounds of the start, exchange, SIGTERM cycle below. The stop has to hold 20 times in a
# row on a loaded machine; CI runs a few. A round takes about a second on an idle
# machine; the test's time limit allows ROUND_SECONDS each.
STOP_ROUNDS = int(os.environ.get("TAVIX_RUNTIME_STOP_ROUNDS", "3"))
ROUND_SECONDS = 120


def publish(runtime: Runtime, plane: str, topic: str, text: str, seconds=MEET_SECONDS):
    """Publishes through the dashboard's endpoint, trying again while gossip does not yet
    know the peer subscribes (409): the form's user would do the same."""
    body = json.dumps({"topic": topic, "message": text, "plane": plane}).encode()
    deadline = time.monotonic() + seconds
    while True:
        status, reply = runtime.request("/api/publish", "POST", body,
                                        {"Content-Type": "application/json"})
        if status == 200:
            return
        if status != 409 or time.monotonic() > deadline:
            raise AssertionError(f"publish on {plane} refused: {status} {reply}\n{runtime.log()}")
        time.sleep(0.5)


def wait_until(runtime: Runtime, check, what: str, seconds=MEET_SECONDS):
    deadline = time.monotonic() + seconds
    while not check(runtime.state()):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not seen after {seconds} s:\n{runtime.log()}")
        time.sleep(0.2)


def received(overlay: str, topic: str, text: str):
    return lambda snap: any(
        stream["overlay"] == overlay and stream["topic"] == topic and
        any(not m["outgoing"] and m["text"] == text for m in stream["messages"])
        for stream in snap["streams"])


def meets(peer_id: str):
    return lambda snap: any(p["peer_id"] == peer_id and p["connected"] for p in snap["peers"]) \
        and (snap["data_plane"] or {}).get("peers") == 1


@pytest.mark.timeout(60 + STOP_ROUNDS * ROUND_SECONDS)
def test_two_nodes_with_data_planes_stop_cleanly_on_sigterm_round_after_round(tmp_path):
    cluster = f"stop-test-{os.getpid()}"
    with namespace_pair(f"tvst{os.getpid()}") as (ns_a, ns_b):
        for round_ in range(STOP_ROUNDS):
            began = time.monotonic()
            runtimes = [Runtime(ns, tmp_path / ns, "--data-plane", cluster=cluster,
                                log=tmp_path / f"round-{round_}-{ns}.log")
                        for ns in (ns_a, ns_b)]
            try:
                a, b = runtimes
                id_a, id_b = a.wait_ready(), b.wait_ready()
                wait_until(a, meets(id_b), "B and its data plane from A")
                wait_until(b, meets(id_a), "A and its data plane from B")
                text = f"round {round_} from A"
                publish(a, "control", "tavix-test", text)
                wait_until(b, received("gossipsub", "tavix-test", text), "A's message on B", 30)
                text = f"round {round_} from B"
                publish(b, "data", "tavix/test", text)
                wait_until(a, received("zenoh", "tavix/test", text), "B's sample on A", 30)

                # Both at once, or one after the other (the
                # second one's peer has just gone).
                stopped = time.monotonic()
                if round_ % 2 == 0:
                    for runtime in runtimes:
                        runtime.process.send_signal(signal.SIGTERM)
                    for runtime in runtimes:
                        runtime.wait_stopped()
                else:
                    for runtime in runtimes:
                        runtime.terminate()
                print(f"round {round_}: {time.monotonic() - began:.1f} s, "
                      f"stop {time.monotonic() - stopped:.1f} s")
            finally:
                for runtime in runtimes:
                    runtime.kill()
            for runtime in runtimes:
                log = runtime.log()
                assert log.rstrip().endswith(" stopped"), log
                for trouble in ("Traceback", "Fatal", "Segmentation", " ERROR ",
                                "cancelling its receive"):
                    assert trouble not in log, f"round {round_}: {trouble!r} in\n{log}"
