"""A client of WebKit's remote inspector for the desktop suites: the page list that the
program's inspector HTTP server (WEBKIT_INSPECTOR_HTTP_SERVER) serves, a WebSocket to one
page, and Runtime.evaluate in it.
"""
import base64
import json
import os
import re
import socket
import struct
import urllib.request

from desktop_base import wait_until


class WebSocket:
    """Just enough of a WebSocket client (RFC 6455) for the inspector: text frames."""

    def __init__(self, port, path, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the inspector closed the connection")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(f"no WebSocket: {head[:200]!r}")

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(header + mask + masked)

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the inspector closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            payload = self._take(n)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise ConnectionError("the inspector closed the connection")
            if opcode in (9, 10):  # ping, pong
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()

    def close(self):
        self.sock.close()


_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback: never a proxy


def listed_pages(port):
    """[(socket path, row text)] of every page the inspector on `port` lists; None while it
    does not answer."""
    try:
        with _direct.open(f"http://127.0.0.1:{port}/", timeout=2) as r:
            listing = r.read().decode()
    except OSError:
        return None
    # Each target is a row: its URL, then the button that opens its socket.
    rows = []
    for row in listing.split("<tr>"):
        found = re.search(r"/socket/\d+/\d+/WebPage", row)
        if found:
            rows.append((found.group(0), row))
    return rows


class PageSession:
    """Runtime.evaluate in one page, as a developer at the remote inspector would."""

    def __init__(self, ws, target):
        self.ws = ws
        self.target = target
        self.next_id = 1

    @classmethod
    def open(cls, port, path, timeout, stale=()):
        """The session of the page halvoro://localhost/<path> at the inspector on `port`,
        once the inspector lists it at a socket that is none of `stale` (those of pages gone)."""
        url = f"halvoro://localhost/{path}"

        def socket_path():
            for socket_, row in listed_pages(port) or []:
                if f">{url}<" in row and socket_ not in stale:
                    return socket_
            return None

        path_ = wait_until(socket_path, timeout, f"the inspector to list {url}", interval=0.05)
        ws = WebSocket(port, path_)
        first = json.loads(ws.receive())
        return cls(ws, first["params"]["targetInfo"]["targetId"])

    def _call(self, method, params):
        own_id = self.next_id
        self.next_id += 1
        inner = json.dumps({"id": own_id, "method": method, "params": params})
        self.ws.send(json.dumps({"id": own_id, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target, "message": inner}}))
        while True:
            message = json.loads(self.ws.receive())
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(message["params"]["message"])
            if reply.get("id") == own_id:
                if "error" in reply:
                    raise AssertionError(f"{method}: {reply['error']}")
                return reply["result"]

    def evaluate(self, expression):
        """The JSON value of a page expression; a promise is awaited."""
        result = self._call("Runtime.evaluate", {"expression": expression, "returnByValue": False})
        if result.get("wasThrown"):
            raise AssertionError(f"{expression}: {result['result'].get('description')}")
        value = result["result"]
        if value.get("subtype") == "promise" or value.get("className") == "Promise":
            result = self._call("Runtime.awaitPromise", {"promiseObjectId": value["objectId"], "returnByValue": True})
            if result.get("wasThrown"):
                raise AssertionError(f"{expression}: {result['result'].get('description')}")
            return result["result"].get("value")
        if "objectId" in value:
            result = self._call("Runtime.callFunctionOn", {"objectId": value["objectId"], "returnByValue": True,
                                                           "functionDeclaration": "function () { return this; }"})
            return result["result"].get("value")
        return value.get("value")

    def status(self):
        return self.evaluate("document.getElementById('status').textContent")

    def wait_status(self, probe, timeout, what):
        """Waits until probe(status text) holds; returns the text."""
        seen = []

        def check():
            text = self.status()
            if not seen or seen[-1] != text:
                seen.append(text)
            return text if probe(text) else None

        try:
            return wait_until(check, timeout, what, interval=0.05)
        except AssertionError as e:
            raise AssertionError(f"{e}; the status line read {seen}") from None

    def close(self):
        self.ws.close()

