#!/usr/bin/env python3
"""A client written from docs/protocol.md alone, talking to a running zelvo-hub.

    protocol_client_test.py ZELVO_HUB

Starts the hub in a temporary directory, then checks with plain sockets: the hub's peer
credentials before HELLO, HELLO/WELCOME,
DATA re-published byte for byte, a REG packet that white-lists a type, DATA_EX delivered in
the JSON envelope, the disconnection notice, QUERY answered by one REPLY to the asker, a
malformed frame closing only its own connection, and a clean stop on SIGTERM.
"""
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ENDPOINT = "Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>"
HELLO, DATA, DATA_EX, REG, QUERY = 0x01, 0x02, 0x03, 0x04, 0x05
WELCOME, PACKET, REPLY = 0x81, 0x82, 0x83


def frame(kind, payload):
    return struct.pack("<IB3x", len(payload), kind) + payload


class Client:
    def __init__(self, path, name):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        # Before HELLO: the peer must be the hub we trust (root or our own user here), or
        # our name and data would go to whoever bound the socket.
        creds = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        _, uid, _ = struct.unpack("3i", creds)
        assert uid in (0, os.geteuid()), f"the socket's peer runs as uid {uid}"
        self.sock.sendall(frame(HELLO, name.encode()))
        kind, payload = self.read_frame()
        assert kind == WELCOME, kind
        assert json.loads(payload) == {"version": 1}, payload

    def send(self, kind, payload):
        self.sock.sendall(frame(kind, payload))

    def read_frame(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 8:
                length, kind = struct.unpack_from("<IB", self.buf)
                if len(self.buf) >= 8 + length:
                    payload = self.buf[8:8 + length]
                    self.buf = self.buf[8 + length:]
                    return kind, payload
            left = deadline - time.monotonic()
            if left <= 0:
                return None, None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                return "closed", None
            self.buf += chunk

    def packet(self, timeout=5.0):
        kind, payload = self.read_frame(timeout)
        assert kind in (PACKET, None, "closed"), kind
        return payload if kind == PACKET else kind

    def close(self):
        self.sock.close()


def reg(types, senders, is_reg=1, is_black=0, qps=None):
    body = {"type_list": types, "client_list": senders, "is_reg": is_reg, "is_black": is_black}
    if qps is not None:
        body["qps"] = qps
    return json.dumps(body, separators=(",", ":")).encode()


def kv_string(key, value):
    k, v = key.encode(), value.encode()
    return struct.pack("<BH", 1, len(k)) + k + struct.pack("<I", len(v)) + v


def extended(msg_type, payload):
    block = kv_string("type", msg_type)
    data = payload.encode()
    header = struct.pack("<iiii", 1, len(block), max(len(data), 1), 0)
    return header + block + data


def main():
    hub_path = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="zelvo-proto-") as tmp:
        hub = subprocess.Popen([hub_path, "--install-dir", tmp, "--stats-interval", "0",
                                "--log-file", os.path.join(tmp, "hub.log")],
                               stderr=subprocess.PIPE, text=True)
        try:
            line = hub.stderr.readline()
            assert "listening on" in line, line
            path = os.path.join(tmp, ENDPOINT)

            listener = Client(path, "py-listener")
            listener.send(REG, reg(["T_PY"], []))
            sender = Client(path, "py-sender")
            time.sleep(0.2)  # registrations are applied in order but not acknowledged

            text = b'{"type":"T_PY","value":"\xc3\xa9"}'
            sender.send(DATA, text)
            assert listener.packet() == text

            sender.send(DATA_EX, extended("T_PY", "ex payload"))
            envelope = listener.packet()
            assert json.loads(envelope) == {"type": "T_PY", "data": "ex payload"}, envelope

            # Empty the white lists: now every message arrives, including the
            # disconnection notice of another client.
            listener.send(REG, reg(["T_PY", "T_MSG_IPC_NETWORK_NOTIFY",
                                    "T_MSG_IPC_CGROUP_CONFIG_NOTIFY"],
                                   ["protocol_ipc_client"], is_reg=0))
            time.sleep(0.2)
            sender.close()
            assert listener.packet() == b"py-sender"

            # A QUERY is answered with one REPLY to the asker, whom the list shows.
            asker = Client(path, "py-asker")
            asker.send(QUERY, b'{"query":"clients"}')
            kind, payload = asker.read_frame()
            assert kind == REPLY, kind
            names = [c["name"] for c in json.loads(payload)["clients"]]
            assert "py-asker" in names and "py-listener" in names, names
            asker.send(QUERY, b'{"query":"stats"}')
            kind, payload = asker.read_frame()
            assert kind == REPLY and "report" in json.loads(payload), payload
            asker.send(QUERY, b'{"query":"nothing"}')
            assert asker.read_frame() == (REPLY, b'{"error":"unknown query"}')
            asker.close()
            assert listener.packet() == b"py-asker"

            # A frame with a non-zero reserved byte closes only that connection.
            bad = Client(path, "py-bad")
            bad.sock.sendall(struct.pack("<IB3B", 2, DATA, 0, 1, 0) + b"{}")
            assert bad.read_frame()[0] == "closed"
            # Its disconnection notice still reaches the listener, which is still served.
            assert listener.packet() == b"py-bad"

            hub.send_signal(signal.SIGTERM)
            assert hub.wait(timeout=10) == 0
            assert not os.path.exists(path)
            assert listener.packet() == "closed"
        finally:
            if hub.poll() is None:
                hub.kill()
                hub.wait()
    print("protocol client test passed")


if __name__ == "__main__":
    main()
