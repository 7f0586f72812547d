"""Loopback stand-ins of the three web services the program talks to (the speech and chat
service, the speech synthesis service, the model file host): HTTP servers on 127.0.0.1
that record every request (Request, MockService), wired up as the program's services by
Services, whose chat stand-in answers rewrite(user message).
"""
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Request:
    """One request a stand-in took, with the moments it arrived and was answered."""

    def __init__(self, method, path, headers, body, arrived):
        self.method, self.path, self.headers, self.body = method, path, headers, body
        self.arrived = arrived  # time.monotonic() when the request's head was in
        self.replied = None     # ... when the reply was written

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


class MockService:
    """An HTTP server on 127.0.0.1 that records every request and answers through
    `respond(request) -> (status, content type, body bytes)`."""

    def __init__(self, respond):
        self.respond = respond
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
                body = self.rfile.read(length) if length else b""
                request = Request(self.command, self.path, dict(self.headers.items()), body, arrived)
                with service._lock:
                    service.requests.append(request)
                status, content_type, payload = service.respond(request)
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
                self.wfile.flush()
                request.replied = time.monotonic()

            do_GET = do_POST = _handle

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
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
    replies exactly as they stand (a broken reply, say)."""

    def __init__(self, transcript):
        self.transcript = transcript
        self.chat_status = 200
        self.transcription_body = None
        self.chat_body = None
        self.openai = MockService(self._openai)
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

