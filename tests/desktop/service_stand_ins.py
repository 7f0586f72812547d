"""Loopback stand-ins of the three web services the program talks to (the speech and chat
service, the speech synthesis service, the model file host): HTTP servers on 127.0.0.1
that record every request (Request, MockService), wired up as the program's services by
Services, whose chat stand-in answers rewrite(user message).
"""
import json
import re
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Request:
    """One request a stand-in took, with the moments it arrived and was answered."""

    def __init__(self, method, path, headers, body, arrived, received):
        self.method, self.path, self.headers, self.body = method, path, headers, body
        self.arrived = arrived    # time.monotonic() when the request's head was in
        self.received = received  # ... when its body was in
        self.replied = None       # ... when the reply was written

    def json(self):
        return json.loads(self.body)

    def form(self):
        """{name: (filename, content type, bytes)} of a multipart/form-data body."""
        found = re.search(r'boundary="?([^";]+)"?', self.headers.get("Content-Type", ""))
        if not found:
            raise AssertionError(f"not a multipart body: {self.headers.get('Content-Type')}")
        delimiter = b"--" + found.group(1).encode()
        parts = {}
        for part in self.body.split(delimiter)[1:]:
            if part.startswith(b"--"):
                break
            head, _, content = part[2:].partition(b"\r\n\r\n")
            content = content[:-2] if content.endswith(b"\r\n") else content
            headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n") if ": " in line)
            disposition = headers.get("Content-Disposition", "")
            name = re.search(r'\bname="([^"]*)"', disposition)
            filename = re.search(r'\bfilename="([^"]*)"', disposition)
            parts[name.group(1) if name else ""] = (filename.group(1) if filename else None,
                                                    headers.get("Content-Type"), content)
        return parts


class _SmallBufferServer(ThreadingHTTPServer):
    """A service that sets a small receive buffer on each connection it accepts and tunes
    nothing else. The client's kernel still takes a whole upload of some 640 KB at once, as
    on a slow uplink; only the service's acknowledgements show it moving."""

    def get_request(self):
        connection, address = super().get_request()
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        return connection, address


def _read_paced(stream, length, rate):
    """`length` bytes of `stream`, read at `rate` bytes a second (as they come when None)."""
    if rate is None:
        return stream.read(length)
    chunks, done, start = [], 0, time.monotonic()
    while done < length:
        delay = start + done / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        chunk = stream.read1(min(length - done, max(1, rate // 20)))
        if not chunk:
            break
        chunks.append(chunk)
        done += len(chunk)
    return b"".join(chunks)


class MockService:
    """An HTTP server on 127.0.0.1 that records every request and answers through
    `respond(request) -> (status, content type, body bytes)`. With `upload_rate` it reads
    request bodies at that many bytes a second, as a slow uplink would carry them, through a
    small receive buffer; the attribute `upload_rate` sets the pace of the next requests."""

    def __init__(self, respond, upload_rate=None):
        self.respond = respond
        self.upload_rate = upload_rate
        self.requests = []
        self._lock = threading.Lock()
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def _handle(self):
                arrived = time.monotonic()
                length = int(self.headers.get("Content-Length") or 0)
                body = _read_paced(self.rfile, length, service.upload_rate) if length else b""
                request = Request(self.command, self.path, dict(self.headers.items()), body, arrived,
                                  time.monotonic())
                with service._lock:
                    service.requests.append(request)
                if len(body) < length:
                    return  # the client gave up before its body was through
                status, content_type, payload = service.respond(request)
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
                self.wfile.flush()
                request.replied = time.monotonic()

            do_GET = do_POST = _handle

        self.server = (ThreadingHTTPServer if upload_rate is None else _SmallBufferServer)(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def taken(self):
        with self._lock:
            return list(self.requests)

    def reset(self):
        with self._lock:
            self.requests.clear()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def rewrite(text):
    """The chat stand-in's fixed transform of the user message."""
    return f"Upraveno: {text} ✔"


class Services:
    """The speech and chat service, the speech synthesis service and the model file host.

    The chat stand-in answers rewrite(user message), or `chat_status` when that is not 200.
    `transcription_body` and `chat_body`, when set, are the bytes of the next successful
    replies exactly as they stand (a broken reply, say). `upload_rate`, when set, is the
    speed and chat service's uplink in bytes a second."""

    def __init__(self, transcript, upload_rate=None):
        self.transcript = transcript
        self.chat_status = 200
        self.transcription_body = None
        self.chat_body = None
        self.openai = MockService(self._openai, upload_rate)
        self.elevenlabs = MockService(lambda r: (404, "text/plain", b"not here"))
        self.models = MockService(lambda r: (404, "text/plain", b"not here"))

    def _openai(self, request):
        if request.path == "/v1/audio/transcriptions":
            if self.transcription_body is not None:
                return 200, "application/json", self.transcription_body
            return 200, "application/json", json.dumps({"text": self.transcript}).encode()
        if request.path == "/v1/chat/completions":
            if self.chat_status != 200:
                return self.chat_status, "application/json", b'{"error":{"message":"stand-in failure"}}'
            if self.chat_body is not None:
                return 200, "application/json", self.chat_body
            user = [m["content"] for m in request.json()["messages"] if m["role"] == "user"][0]
            reply = {"choices": [{"index": 0, "message": {"role": "assistant", "content": rewrite(user)}}]}
            return 200, "application/json", json.dumps(reply, ensure_ascii=False).encode()
        return 404, "text/plain", b"unknown path"

    def env(self):
        return {"HALVORO_OPENAI_BASE_URL": self.openai.url,
                "HALVORO_ELEVENLABS_BASE_URL": self.elevenlabs.url,
                "HALVORO_MODELS_BASE_URL": self.models.url}

    def reset(self):
        for service in (self.openai, self.elevenlabs, self.models):
            service.reset()

    def requests(self, path):
        return [r for r in self.openai.taken() if r.path == path]

    def close(self):
        for service in (self.openai, self.elevenlabs, self.models):
            service.close()

