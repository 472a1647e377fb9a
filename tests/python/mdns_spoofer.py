"""A hostile host on the LAN: announces made-up peers by mDNS, each at an address of its
own whose port accepts TCP connections and never says a word. Run inside a namespace the
test made:

    python mdns_spoofer.py '{"sources": [...], "port": 4600, "rate": 100, "seconds": 40}'

Every announcement names a fresh peer id, comes from the next of `sources` in turn and
points at that same address. Prints one JSON line at the end: how many it sent and how
many connections it held."""

import json
import os
import socket
import struct
import sys
import threading
import time

import tavix_bindings as t


def name(text: str) -> bytes:
    return b"".join(bytes([len(p)]) + p.encode() for p in text.split(".")) + b"\0"


def announcement(label: str, address: str) -> bytes:
    service = name("_p2p._udp.local")
    instance = name(f"{label}._p2p._udp.local")
    # A response (QR and AA set), no question, one PTR answer and its TXT record.
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 1)
    ptr = service + struct.pack("!HHIH", 12, 1, 120, len(instance)) + instance
    text = f"dnsaddr={address}".encode()
    txt_data = bytes([len(text)]) + text
    txt = instance + struct.pack("!HHIH", 16, 1, 120, len(txt_data)) + txt_data
    return header + ptr + txt


def hold_connections(port: int, held: list, stop: threading.Event) -> None:
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(1024)
    server.settimeout(0.2)
    while not stop.is_set():
        try:
            conn, _ = server.accept()
        except TimeoutError:
            continue
        if len(held) < 20000:
            held.append(conn)  # never read, never answered
        else:
            conn.close()


def main(args: dict) -> dict:
    sources, port, rate, seconds = args["sources"], args["port"], args["rate"], args["seconds"]
    ids = [t.Keypair.from_bytes(os.urandom(32)).to_node_id() for _ in range(int(rate * seconds) + 1)]
    senders = []
    for source in sources:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind((source, 5353))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
        senders.append((source, s))
    held: list = []
    stop = threading.Event()
    holder = threading.Thread(target=hold_connections, args=(port, held, stop), daemon=True)
    holder.start()
    print(json.dumps({"ready": True}), flush=True)
    sent = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        source, s = senders[sent % len(senders)]
        label = os.urandom(16).hex()
        s.sendto(announcement(label, f"/ip4/{source}/tcp/{port}/p2p/{ids[sent % len(ids)]}"), ("224.0.0.251", 5353))
        sent += 1
        delay = start + sent / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    stop.set()
    holder.join()
    return {"sent": sent, "held": len(held)}


if __name__ == "__main__":
    print(json.dumps(main(json.loads(sys.argv[1]))), flush=True)
