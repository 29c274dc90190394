"""A model repository service on 127.0.0.1: the demo serves its first install from it, and the
tests and the benchmark their downloads.

Serves, over HTTPS on 127.0.0.1 with a throw-away certificate, the part of the ModelScope hub's
HTTP interface that its Python client uses to download: repository existence, revisions, the
recursive file listing and file content (with byte ranges). The real client is pointed at it
through its endpoint setting (MODELSCOPE_DOMAIN) and trusts the certificate through
REQUESTS_CA_BUNDLE.

Repositories are either added in memory (`add_repo`, one revision "master") or kept in a
folder (`serve_store`): <store>/<namespace>/<name>/<revision>/<files>, read afresh on every
request, so whatever writes that folder is seen at once.

`stop` ends the service within one deadline, whatever its clients do. `end_replies` serves a
stop that must not wait for a client's downloads: the client's download threads end at once
instead of finishing their files, or waiting out the client's retries against a service gone.
"""

from __future__ import annotations

import datetime
import hashlib
import http.server
import ipaddress
import json
import pathlib
import socket
import ssl
import threading
import time
import urllib.parse

COMMIT = "0123456789abcdef0123456789abcdef01234567"
CREATED_AT = 1700000000
STOP_SECONDS = 0.5  # the deadline of `stop`: the serving loop and every request's thread ended


def make_certificate(folder: pathlib.Path):
    """A self-signed certificate for 127.0.0.1; returns (certificate, key) paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path = folder / "service-cert.pem"
    key_path = folder / "service-key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


class RepoFile:
    """One file of a fixture repository: bytes in memory or a file on disk."""

    def __init__(self, content):
        if isinstance(content, (bytes, bytearray)):
            self.data = bytes(content)
            self.path = None
            self.size = len(self.data)
            self.sha256 = hashlib.sha256(self.data).hexdigest()
        else:
            self.data = None
            self.path = pathlib.Path(content)
            self.size = self.path.stat().st_size
            digest = hashlib.sha256()
            with open(self.path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
            self.sha256 = digest.hexdigest()

    def chunks(self, start, end):
        """Bytes start..end (inclusive) in pieces of at most 1 MiB."""
        if self.data is not None:
            for at in range(start, end + 1, 1 << 20):
                yield self.data[at:min(end + 1, at + (1 << 20))]
            return
        with open(self.path, "rb") as f:
            f.seek(start)
            left = end + 1 - start
            while left > 0:
                block = f.read(min(left, 1 << 20))
                if not block:
                    return
                left -= len(block)
                yield block


class ModelRepoService:
    def __init__(self, folder: pathlib.Path):
        self.repos = {}          # repo id -> {path: RepoFile}
        self.drop_after = {}     # file path -> bytes sent before the connection is cut
        self.stall_after = {}    # file path -> bytes sent before the reply waits for the end
        self.resumed = threading.Event()  # set: a stalled reply goes on instead
        self.requests = []       # (method, path and query) of every request
        self.store = None        # folder of on-disk repositories, see serve_store
        self.ending = threading.Event()  # set by end_replies and stop
        self.open = {}           # connection -> the thread serving it
        self.lock = threading.Lock()
        self.cert, key = make_certificate(folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                # In the connection's own thread: a client that never finishes its handshake
                # holds only that thread, which a stop cuts, never the loop that accepts.
                self.request.do_handshake()
                super().setup()

            def log_message(self, *args):
                pass

            def do_GET(self):
                service.requests.append(("GET", self.path))
                try:
                    service.handle(self)
                except OSError:  # the connection cut, by the client or by the service
                    self.close_connection = True

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def process_request_thread(self, request, client_address):
                with service.lock:
                    service.open[request] = threading.current_thread()
                try:
                    super().process_request_thread(request, client_address)
                finally:
                    with service.lock:
                        service.open.pop(request, None)

            def handle_error(self, request, client_address):
                pass  # a connection cut on purpose is no error of the service

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,),
                                       daemon=True, name="model-repo-service")

    @property
    def domain(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        self.thread.start()
        return self

    def end_replies(self):
        """From now on every file reply ends at once: one in progress (or stalled) is cut where
        it is, a later one is a complete reply of no bytes. A download client then ends at once,
        its file failing its own integrity check, where a refused connection would have it wait
        out its retries (the ModelScope client's five take 30 s). Any thread may call it."""
        self.ending.set()
        for connection in self.connections():
            cut(connection)

    def stop(self, deadline=None):
        """Ends the service by `deadline` (a time.monotonic() value; STOP_SECONDS from now by
        default), the one deadline of the whole stop: no request is taken any more, every
        reply ends, and the serving loop and the requests' threads are waited for until then,
        no longer (they are daemon threads)."""
        if deadline is None:
            deadline = time.monotonic() + STOP_SECONDS
        self.end_replies()
        if self.thread.is_alive():
            # shutdown() waits for the loop without a bound: it waits in a thread of its own.
            threading.Thread(target=self.server.shutdown, daemon=True,
                             name="model-repo-service-stop").start()
            self.thread.join(max(0.0, deadline - time.monotonic()))
        if not self.thread.is_alive():
            self.server.server_close()
        for connection in self.connections():  # taken while the loop ended
            cut(connection)
        with self.lock:
            threads = list(self.open.values())
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))

    def connections(self):
        with self.lock:
            return list(self.open)

    def reset(self):
        self.repos.clear()
        self.drop_after.clear()
        self.stall_after.clear()
        self.requests.clear()
        self.store = None

    def serve_store(self, folder):
        """Serves the repositories kept under `folder`, one sub-folder per revision."""
        self.store = pathlib.Path(folder)

    def add_repo(self, repo_id, files):
        self.repos[repo_id] = {path: RepoFile(content) for path, content in files.items()}

    def point_client(self, monkeypatch, folder):
        """Points the real repository client at this service, and nowhere else, for one test:
        its endpoint, the certificate it trusts, no proxy, and its cache and credentials file in
        `folder`. `monkeypatch` undoes it all after the test."""
        monkeypatch.setenv("MODELSCOPE_DOMAIN", self.domain)
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(self.cert))
        for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                     "all_proxy"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
        monkeypatch.setenv("no_proxy", "127.0.0.1")
        monkeypatch.setenv("MODELSCOPE_CACHE", str(folder / "modelscope-cache"))
        from modelscope.hub import api
        monkeypatch.setattr(api.ModelScopeConfig, "path_credential",
                            str(folder / "modelscope-credentials"))

    # --- request handling ---

    @staticmethod
    def reply_json(handler, code, body):
        data = json.dumps(body).encode("utf-8")
        handler.send_response(code)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    def not_found(self, handler, what):
        self.reply_json(handler, 404, {"Code": 404, "Message": f"{what} not found",
                                       "Success": False})

    def handle(self, handler):
        url = urllib.parse.urlsplit(handler.path)
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        parts = [urllib.parse.unquote(p) for p in url.path.split("/") if p]
        if parts[:3] != ["api", "v1", "models"] or len(parts) < 5:
            return self.not_found(handler, url.path)
        repo_id = f"{parts[3]}/{parts[4]}"
        repo = self.repos.get(repo_id)
        revisions = ["master"]
        rest = parts[5:]
        if repo is None:
            stored = self.stored_repo(parts[3], parts[4])
            if stored is None:
                return self.not_found(handler, repo_id)
            revisions = sorted(p.name for p in stored.iterdir() if p.is_dir())
            revision = query.get("Revision", "master")
            repo = self.stored_files(stored, revision)
            if repo is None and rest not in ([], ["revisions"]):
                return self.not_found(handler, f"{repo_id}@{revision}")
        if rest == []:
            return self.reply_json(handler, 200, {"Code": 200, "Data": {"Path": repo_id},
                                                  "Success": True})
        if rest == ["revisions"]:
            branches = [{"Revision": name, "CommitId": COMMIT, "CreatedAt": CREATED_AT}
                        for name in revisions]
            return self.reply_json(handler, 200, {"Code": 200, "Success": True, "Data": {
                "RevisionMap": {"Branches": branches, "Tags": []}}})
        if rest == ["repo", "files"]:
            return self.reply_json(handler, 200, {"Code": 200, "Success": True, "Data": {
                "Files": self.listing(repo, query.get("Root"))}})
        if rest == ["repo"]:
            return self.send_file(handler, repo, query.get("FilePath", ""))
        return self.not_found(handler, url.path)

    def stored_repo(self, namespace, name):
        if self.store is None or {namespace, name} & {"", ".", ".."}:
            return None
        folder = self.store / namespace / name
        return folder if folder.is_dir() else None

    @staticmethod
    def stored_files(folder, revision):
        """{path: RepoFile} of one stored revision; None when the revision does not exist."""
        if revision in ("", ".", "..") or "/" in revision:
            return None
        base = folder / revision
        if not base.is_dir():
            return None
        return {p.relative_to(base).as_posix(): RepoFile(p)
                for p in sorted(base.rglob("*")) if p.is_file()}

    @staticmethod
    def listing(repo, root):
        entries, folders = [], set()
        for path, f in sorted(repo.items()):
            if root and not path.startswith(root.rstrip("/") + "/"):
                continue
            bits = path.split("/")
            for i in range(1, len(bits)):
                folders.add("/".join(bits[:i]))
            entries.append({"Name": bits[-1], "Path": path, "Type": "blob", "Size": f.size,
                            "Sha256": f.sha256, "Revision": COMMIT, "IsLFS": True})
        trees = [{"Name": p.split("/")[-1], "Path": p, "Type": "tree", "Size": 0,
                  "Sha256": None, "Revision": COMMIT} for p in sorted(folders)]
        return trees + entries

    def send_file(self, handler, repo, path):
        f = repo.get(path)
        if f is None:
            return self.not_found(handler, path)
        if self.ending.is_set():
            handler.send_response(200)
            handler.send_header("Content-Type", "application/octet-stream")
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        start, end = 0, f.size - 1
        ranged = handler.headers.get("Range")
        if ranged and ranged.startswith("bytes="):
            first, _, last = ranged[6:].partition("-")
            start = int(first or 0)
            end = min(int(last), f.size - 1) if last else f.size - 1
        handler.send_response(206 if ranged else 200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(end + 1 - start))
        if ranged:
            handler.send_header("Content-Range", f"bytes {start}-{end}/{f.size}")
        handler.end_headers()
        limit = self.drop_after.get(path)
        stall = self.stall_after.get(path)
        sent = 0
        for block in f.chunks(start, end):
            if stall is not None and sent + len(block) > stall:
                handler.wfile.write(block[:max(0, stall - sent)])
                handler.wfile.flush()
                # A reply that stops moving, as a stuck network leaves it, until the end of the
                # replies (or until it is resumed).
                while not (self.ending.is_set() or self.resumed.wait(0.01)):
                    pass
                block = block[max(0, stall - sent):]
                sent, stall = max(sent, stall), None
            if self.ending.is_set():
                handler.close_connection = True
                cut(handler.connection)
                return
            if limit is not None and sent + len(block) > limit:
                handler.wfile.write(block[:max(0, limit - sent)])
                handler.wfile.flush()
                # Cut the connection midway, as a failing network would.
                handler.close_connection = True
                time.sleep(0.05)
                handler.connection.close()
                return
            handler.wfile.write(block)
            sent += len(block)


def cut(connection):
    """Ends a connection from any thread: a thread reading or writing it returns at once."""
    try:
        # The plain socket's shutdown: ssl.SSLSocket's own would drop its TLS state under the
        # thread that is using it.
        socket.socket.shutdown(connection, socket.SHUT_RDWR)
    except OSError:
        pass  # already closed
