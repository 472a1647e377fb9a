// The dashboard page: renders the node's state as the server streams it and sends the
// test-message form. Every value that came from the network is written as text
// (textContent), never as markup: topics, payloads and ids are chosen by peers.
"use strict";

const $ = (id) => document.getElementById(id);

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function time(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString();
}

function shortId(id) {
  return id.length > 16 ? `${id.slice(0, 8)}…${id.slice(-6)}` : id;
}

function idCell(id) {
  const cell = el("td");
  const code = el("code", shortId(id));
  code.title = id;
  code.dataset.peerId = id;
  cell.append(code);
  return cell;
}

function fillRows(tbody, rows) {
  tbody.replaceChildren(...rows.map((cells) => {
    const tr = el("tr");
    tr.append(...cells.map((c) => (c instanceof Node ? c : el("td", c))));
    return tr;
  }));
}

function renderNode(s) {
  $("node-id").textContent = s.node_id;
  $("listen-addresses").replaceChildren(
    ...(s.listen_addresses.length ? s.listen_addresses.map((a) => el("code", a, "addr")) : [el("span", "none yet")]));
  $("subscriptions").textContent = s.subscriptions.join(", ") || "none";
  $("started-at").textContent = new Date(s.started_at * 1000).toLocaleString();
}

function renderPeers(s) {
  const connected = s.peers.filter((p) => p.connected);
  $("peer-count").textContent = String(connected.length);
  $("no-peers").hidden = s.peers.length > 0;
  const peers = [...s.peers].sort((a, b) => (b.connected - a.connected) || (b.last_change - a.last_change));
  fillRows($("peers").tBodies[0], peers.map((p) => {
    const state = el("td", p.connected ? `connected (${p.open_connections})` : "disconnected",
                     p.connected ? "ok" : "muted");
    return [idCell(p.peer_id), state, p.addresses.join(", "), time(p.last_change)];
  }));
}

function renderHistory(s) {
  const rows = [...s.history].reverse().map((h) => [
    time(h.at), h.connected ? "connected" : "disconnected", idCell(h.peer_id), h.address || "",
  ]);
  fillRows($("history").tBodies[0], rows);
}

function renderStreams(s) {
  $("no-messages").hidden = s.streams.length > 0;
  $("streams").replaceChildren(...s.streams.map((stream) => {
    const box = el("div", null, "stream");
    box.dataset.topic = stream.topic;
    box.dataset.overlay = stream.overlay;
    const title = el("h3");
    title.append(el("span", stream.overlay, "overlay"), " ", el("span", stream.topic, "topic"));
    const list = el("ol", null, "messages");
    for (const m of [...stream.messages].reverse()) {
      const item = el("li", null, m.outgoing ? "out" : "in");
      const who = m.outgoing ? "sent" : (m.origin ? `from ${shortId(m.origin)}` : "received");
      item.append(el("span", time(m.at), "when"), el("span", who, "who"),
                  el("span", m.text + (m.truncated ? "…" : ""), "payload"),
                  el("span", `${m.size} B`, "size"));
      list.append(item);
    }
    box.append(title, list);
    return box;
  }));
}

function renderDataPlane(s) {
  const dp = s.data_plane;
  const dl = $("data-plane");
  const option = document.querySelector('#publish select[name="plane"] option[value="data"]');
  option.disabled = !dp;
  if (!dp) {
    dl.replaceChildren(el("dt", "State"), el("dd", "off (start the node with --data-plane)"));
    return;
  }
  dl.replaceChildren(
    el("dt", "Linked members"), el("dd", dp.peers, dp.peers > 0 ? "ok" : "muted"),
    el("dt", "Scouting address"), el("dd", dp.scouting_address || "multicast scouting off"),
    el("dt", "Locators"), el("dd", dp.locators.join(", ") || "none"),
    el("dt", "Keys"), el("dd", dp.topics.join(", ") || "none"));
  // Routers and members named with --data-connect, each with its link's state.
  for (const link of dp.connect || []) {
    dl.append(el("dt", `Connect ${link.endpoint}`),
              el("dd", link.up ? "linked" : "not linked (retrying)", link.up ? "ok" : "muted"));
  }
}

function renderCounters(s) {
  const c = s.counters;
  fillRows($("counters").tBodies[0], Object.keys(c.received).map((o) => [
    o, c.received[o].messages, c.received[o].bytes, c.sent[o].messages, c.sent[o].bytes,
  ]));
  $("conn-opened").textContent = String(c.connection_events.connected);
  $("conn-closed").textContent = String(c.connection_events.disconnected);
  $("publish-errors").textContent =
    c.publish_errors.map((e) => `${e.overlay}/${e.kind}: ${e.count}`).join(", ") || "none";
}

function render(s) {
  renderNode(s);
  renderPeers(s);
  renderStreams(s);
  renderDataPlane(s);
  renderHistory(s);
  renderCounters(s);
  document.body.dataset.version = String(s.version);
}

function connect() {
  const badge = $("live");
  const source = new EventSource("/api/events");
  source.addEventListener("state", (e) => {
    badge.textContent = "live";
    badge.className = "badge on";
    render(JSON.parse(e.data));
  });
  source.onerror = () => {
    // EventSource reconnects by itself; say so meanwhile.
    badge.textContent = "reconnecting…";
    badge.className = "badge off";
  };
}

async function publish(event) {
  event.preventDefault();
  const form = event.target;
  const result = $("publish-result");
  const body = {
    plane: form.plane.value,
    topic: form.topic.value.trim(),
    message: form.message.value,
  };
  result.textContent = "sending…";
  result.className = "";
  try {
    const reply = await fetch("/api/publish", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const answer = await reply.json().catch(() => ({}));
    if (reply.ok) {
      result.textContent = `published on ${answer.overlay} / ${body.topic}`;
      result.className = "ok";
    } else {
      result.textContent = `not sent: ${answer.error || reply.statusText}`;
      result.className = "error";
    }
  } catch (e) {
    result.textContent = `not sent: ${e}`;
    result.className = "error";
  }
}

// The state and its stream need the run's access token (a cookie the sign-in link
// set); without it, say how to get in rather than retrying forever.
async function start() {
  const probe = await fetch("/api/state").catch(() => null);
  if (probe && probe.status === 401) {
    const badge = $("live");
    badge.textContent = "no access";
    badge.className = "badge off";
    $("access").hidden = false;
    return;
  }
  connect();
}

document.addEventListener("DOMContentLoaded", () => {
  $("publish").addEventListener("submit", publish);
  start();
});
