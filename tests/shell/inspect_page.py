#!/usr/bin/env python3
"""Runs a script in a page of a running program through WebKit's remote
inspector, as a developer's tools do from outside the program.

The program runs with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT. Its
inspector server lists the pages it can inspect on "/" and serves each on a
WebSocket ("/socket/<connection>/<target>/WebPage") that speaks WebKit's
inspector protocol: the page is a target of that connection, and its
messages are wrapped in Target.sendMessageToTarget and
Target.dispatchMessageFromTarget.

Usage: inspect_page.py PORT URL BODY SECONDS

BODY is the body of an async function run in the page whose URL is URL. The
script prints its result as JSON, or "error: ..." when it threw, and ends
with status 0. It ends with status 2 when no page has that URL (yet), and
with status 1 when the inspector cannot be reached or no result came within
SECONDS.
"""

import base64
import html
import json
import os
import re
import socket
import struct
import sys
import time
import urllib.request


def target_path(port, url):
    """The WebSocket path of the page showing `url`, or None."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as reply:
        listing = reply.read().decode("utf-8", "replace")
    for row in re.findall(r"<tr>(.*?)</tr>", listing, re.S):
        shown = re.search(r'class="targeturl">(.*?)</div>', row, re.S)
        socket_path = re.search(r"(/socket/\d+/\d+/WebPage)", row)
        if shown and socket_path and html.unescape(shown.group(1)) == url:
            return socket_path.group(1)
    return None


class Inspector:
    def __init__(self, port, path, deadline):
        self.deadline = deadline
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise OSError("the inspector refused the connection: " + head.decode("latin-1"))
        self.target = None
        self.next_id = 0

    def _recv(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer from the inspector in time")
        self.sock.settimeout(min(left, 10))
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the inspector closed the connection")
        return data

    def _take(self, n):
        while len(self.buf) < n:
            self.buf += self._recv()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send_frame(self, opcode, data):
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def message(self):
        """The next whole text message."""
        parts = []
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            mask = self._take(4) if b1 & 0x80 else None
            data = self._take(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            opcode = b0 & 0x0F
            if opcode == 8:
                raise EOFError("the inspector closed the connection")
            if opcode == 9:
                self._send_frame(10, data)
                continue
            if opcode in (0, 1, 2):
                parts.append(data)
                if b0 & 0x80:
                    return json.loads(b"".join(parts))

    def evaluate(self, expression):
        """The value of `expression` in the page (returned by value)."""
        while self.target is None:
            m = self.message()
            if m.get("method") == "Target.targetCreated":
                self.target = m["params"]["targetInfo"]["targetId"]
        self.next_id += 1
        inner = {"id": self.next_id, "method": "Runtime.evaluate",
                 "params": {"expression": expression, "returnByValue": True}}
        outer = {"id": self.next_id, "method": "Target.sendMessageToTarget",
                 "params": {"targetId": self.target, "message": json.dumps(inner)}}
        self._send_frame(1, json.dumps(outer).encode())
        while True:
            m = self.message()
            if m.get("method") != "Target.dispatchMessageFromTarget":
                if "error" in m:
                    raise OSError("the inspector refused a message: " + json.dumps(m["error"]))
                continue
            reply = json.loads(m["params"]["message"])
            if reply.get("id") != self.next_id:
                continue
            if "error" in reply:
                raise OSError("the page refused the script: " + json.dumps(reply["error"]))
            result = reply["result"]
            if result.get("wasThrown"):
                raise RuntimeError(result["result"].get("description", "the script threw"))
            return result["result"].get("value")


def main():
    port, url, body, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
    deadline = time.monotonic() + seconds
    try:
        path = target_path(port, url)
    except OSError as e:
        print(f"the inspector cannot be reached: {e}", file=sys.stderr)
        return 1
    if path is None:
        print(f"no page shows {url}", file=sys.stderr)
        return 2
    try:
        inspector = Inspector(port, path, deadline)
        # The body runs as an async function; its outcome is kept in the page
        # under a name of this call's own until it is read back.
        slot = "r" + base64.b32encode(os.urandom(10)).decode().lower()
        inspector.evaluate(
            "(() => { const all = (window.__inspectResults = window.__inspectResults || {});"
            f" all.{slot} = null;"
            f" (async () => {{ {body}\n }})().then("
            f"   v => {{ all.{slot} = {{ok: v === undefined ? null : v}}; }},"
            f"   e => {{ all.{slot} = {{err: String(e)}}; }});"
            " return true; })()")
        while True:
            outcome = inspector.evaluate(
                f"(() => {{ const all = window.__inspectResults || {{}}; const r = all.{slot};"
                f" if (r) delete all.{slot}; return r ? JSON.stringify(r) : null; }})()")
            if outcome is not None:
                break
            if time.monotonic() >= deadline:
                raise TimeoutError("the script did not finish in time")
            time.sleep(0.05)
    except (OSError, EOFError, TimeoutError, RuntimeError, ValueError, KeyError) as e:
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    r = json.loads(outcome)
    if "err" in r:
        print("error: " + r["err"])
    else:
        print(json.dumps(r["ok"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
