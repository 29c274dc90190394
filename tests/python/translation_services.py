"""Local stand-ins of the translation services for the tests, all on 127.0.0.1 with port 0:

- ``MicrosoftService``: the Edge translation endpoint (POST /translate/translatetext).
- ``DeepLService``: the DeepL API's text translation (POST /v2/translate), as its client calls it.
- ``ChatService``: an OpenAI-compatible chat-completions endpoint, any path.
- ``RecordingProxy``: a forward HTTP proxy that records every request it relays.

``dripping`` and ``endless`` replace a service's ``respond`` for answers that come too slowly
or never end.

Each records the requests it receives (``requests``) and answers through ``answer``, a function
that tests replace. ``start()`` returns the service; ``stop()`` shuts it down.
"""

from __future__ import annotations

import http.client
import http.server
import json
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional


@dataclass
class Recorded:
    method: str
    path: str  # as sent: a path, or an absolute URL for a proxy
    query: Dict[str, List[str]]
    headers: Dict[str, str]
    body: bytes = b""
    json: object = None


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    content_type: str = "application/json"
    delay: float = 0.0  # seconds before the answer starts


def json_answer(value, status=200, delay=0.0):
    return Answer(status, json.dumps(value, ensure_ascii=False).encode(), delay=delay)


class _Service:
    def __init__(self):
        self.requests: List[Recorded] = []
        self.answer: Callable[[Recorded], Answer] = self.default_answer
        self._server: Optional[http.server.ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None

    def default_answer(self, request: Recorded) -> Answer:
        return Answer(404, b"not found", "text/plain")

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def _handler(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                parsed = urllib.parse.urlsplit(self.path)
                try:
                    decoded = json.loads(body) if body else None
                except ValueError:
                    decoded = None
                record = Recorded(self.command, self.path, urllib.parse.parse_qs(
                    parsed.query, keep_blank_values=True), dict(self.headers.items()), body, decoded)
                service.requests.append(record)
                service.respond(self, record)

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        return Handler

    def respond(self, handler, record: Recorded) -> None:
        answer = self.answer(record)
        if answer.delay:
            time.sleep(answer.delay)
        try:
            handler.send_response(answer.status)
            handler.send_header("Content-Type", answer.content_type)
            handler.send_header("Content-Length", str(len(answer.body)))
            handler.end_headers()
            handler.wfile.write(answer.body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting

    def start(self):
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(5)
            self._server = None


class MicrosoftService(_Service):
    """Translates each line to "<to>:<line>" with blanks around it (which the translator trims)."""

    path = "/translate/translatetext"

    @property
    def url(self) -> str:
        return self.base_url + self.path

    def default_answer(self, request):
        to = request.query.get("to", [""])[0]
        return json_answer([{"translations": [{"text": f"  {to}:{line} ", "to": to}]}
                            for line in request.json])


class DeepLService(_Service):
    """Translates the text to "<target>:<text>"; ``server_url`` is the client's server URL."""

    @property
    def server_url(self) -> str:
        return self.base_url + "/"

    def default_answer(self, request):
        if request.path != "/v2/translate":
            return Answer(404, b"{}")
        texts = request.json["text"]
        target = request.json["target_lang"]
        return json_answer({"translations": [
            {"detected_source_language": "EN", "text": f"{target}:{text}",
             "billed_characters": len(text)} for text in texts]})


class ChatService(_Service):
    """Answers every chat completion with ``reply`` (a text or a function of the request)."""

    def __init__(self, reply="敏捷的棕色狐狸跳过了懒狗"):
        super().__init__()
        self.reply = reply

    def default_answer(self, request):
        content = self.reply(request) if callable(self.reply) else self.reply
        return json_answer({
            "id": "chatcmpl-1", "object": "chat.completion", "created": 0,
            "model": (request.json or {}).get("model", ""),
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": content}}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        })


class RecordingProxy(_Service):
    """A forward proxy for plain-HTTP targets: records each request (absolute URL and the
    Proxy-Authorization header) and relays it to its target."""

    def respond(self, handler, record):
        target = urllib.parse.urlsplit(record.path)
        headers = {k: v for k, v in record.headers.items()
                   if k.lower() not in ("proxy-authorization", "proxy-connection", "connection")}
        connection = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
        try:
            path = target.path + (f"?{target.query}" if target.query else "")
            connection.request(record.method, path, body=record.body or None, headers=headers)
            reply = connection.getresponse()
            body = reply.read()
            handler.send_response(reply.status)
            for name, value in reply.getheaders():
                if name.lower() not in ("transfer-encoding", "connection", "content-length"):
                    handler.send_header(name, value)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
        finally:
            connection.close()


def dripping(body: bytes, pause: float):
    """A ``respond`` function that sends a 200 answer with ``body`` one byte every ``pause``
    seconds, each byte well within a per-read time-out."""

    def respond(handler, record):
        try:
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            for byte in body:
                handler.wfile.write(bytes([byte]))
                time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up

    return respond


def endless(handler, record):
    """A ``respond`` function whose 200 answer has no announced end: a JSON array whose items
    come as fast as the client takes them, until it hangs up. (The server stops after 64 MiB,
    far past any bound, so that a client without one is not fed for ever.)"""
    handler.close_connection = True
    try:
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.write(b"[")
        chunk = b'"' + b"x" * 65532 + b'", '
        for _ in range(1024):
            handler.wfile.write(chunk)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the client gave up


def in_turn(*answers):
    """An ``answer`` function giving the answers in turn, then the last one again and again.
    Each is an ``Answer`` or a function of the request giving one."""
    queue = list(answers)

    def answer(request):
        current = queue.pop(0) if len(queue) > 1 else queue[0]
        return current(request) if callable(current) else current

    return answer


def closed_port() -> int:
    """A 127.0.0.1 port on which nothing listens (bound, then released)."""
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
