#!/usr/bin/env python3
"""A fixed amount of work for a server whose instructions are counted.

  requests.py http PORT PATH COUNT [TOKEN]
      COUNT GETs of PATH over one keep-alive connection, one at a time;
      fails unless every answer is 200.
  requests.py room PORT GROUP TOKENS_FILE MESSAGES
      one room socket per token (one a line, the first a teacher's), all in
      GROUP's room; once every Join has arrived, prints "ready", waits for a
      line on stdin, then each player sends MESSAGES position updates, paced
      well under the per-connection limit, and the script ends when every
      player has received every update (each is sent to the whole room).
"""
import base64
import json
import os
import select
import socket
import sys
import time
import http.client


def http_run(port, path, count, token):
    headers = {"authorization": f"Bearer {token}"} if token else {}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    for i in range(count):
        conn.request("GET", path, headers=headers)
        answer = conn.getresponse()
        answer.read()
        if answer.status != 200:
            sys.exit(f"{path}: answer {i} was {answer.status}")
    conn.close()


class Socket:
    def __init__(self, port, path, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=600)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nauthorization: Bearer {token}\r\n\r\n".encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(4096)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            sys.exit(f"{path}: {head.decode(errors='replace')}")
        self.received = []
        # The first frames may come in the same read as the handshake's answer.
        self.parse()

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        assert len(payload) < 126
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)

    def read(self):
        self.buffer += self.sock.recv(65536)
        self.parse()

    def parse(self):
        while len(self.buffer) >= 2:
            length = self.buffer[1] & 0x7F
            at = 2
            if length == 126:
                length, at = int.from_bytes(self.buffer[2:4], "big"), 4
            elif length == 127:
                length, at = int.from_bytes(self.buffer[2:10], "big"), 10
            if len(self.buffer) < at + length:
                return
            opcode = self.buffer[0] & 0x0F
            if opcode == 1:
                self.received.append(json.loads(self.buffer[at:at + length]))
            self.buffer = self.buffer[at + length:]

    def count(self, kind):
        return sum(1 for m in self.received if m.get("type") == kind)


def pump(sockets, done, limit=600):
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            sys.exit("room: not every event arrived")
        ready, _, _ = select.select([s.sock for s in sockets], [], [], 1)
        for s in sockets:
            if s.sock in ready:
                s.read()


def room_run(port, group, tokens, messages):
    sockets = []
    for i, token in enumerate(tokens):
        query = "?nickname=Lehrerin" if i == 0 else ""
        sockets.append(Socket(port, f"/ws/room/{group}{query}", token))
        pump(sockets, lambda: all(s.count("Join") >= len(sockets) for s in sockets))
    print("ready", flush=True)
    sys.stdin.readline()
    expected = len(sockets) * messages
    for n in range(messages):
        for i, s in enumerate(sockets):
            s.send(json.dumps({"type": "PositionUpdate", "x": n, "y": 0, "z": i, "rot_y": 0.5}))
        # Ten a second per connection, half the limit, while reading.
        pump(sockets, lambda: all(s.count("PositionUpdate") >= len(sockets) * (n + 1) for s in sockets))
        time.sleep(0.1)
    pump(sockets, lambda: all(s.count("PositionUpdate") >= expected for s in sockets))
    for s in sockets:
        s.sock.close()


if __name__ == "__main__":
    if sys.argv[1] == "http":
        http_run(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else "")
    else:
        with open(sys.argv[4]) as f:
            tokens = [line.strip() for line in f if line.strip()]
        room_run(int(sys.argv[2]), sys.argv[3], tokens, int(sys.argv[5]))
