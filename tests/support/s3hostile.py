"""An S3 endpoint on 127.0.0.1 that answers as a test scripts it: for the store's failure paths
(bodies without end, listings that drip or never end, answers of another provider), never in
place of the real round trip. It checks no signature.

`answer(request)` gets a Request and returns one of
  - Reply(status, body, headers): sent whole, with its length;
  - Endless(chunk): status 200 and `chunk` again and again, without a length, until the client
    goes; the bytes sent are counted in `endpoint.sent`;
  - Drip(body, per_second): `body` 2 bytes at a time, `per_second` pieces a second;
  - None: forwarded as it came (method, path, headers, body) to `upstream`, a real store's
    "http://host:port" whose signature check the request then meets as signed.
Every request is recorded in `endpoint.requests` as (method, path with query)."""

import http.client
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Request:
    def __init__(self, method, target, headers, body):
        self.method, self.target, self.headers, self.body = method, target, headers, body
        parsed = urllib.parse.urlsplit(target)
        self.path = urllib.parse.unquote(parsed.path)
        self.query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))


class Reply:
    def __init__(self, status, body=b"", headers=()):
        self.status, self.body, self.headers = status, body, list(headers)


class Endless:
    def __init__(self, chunk):
        self.chunk = chunk


class Drip:
    def __init__(self, body, per_second=1):
        self.body, self.per_second = body, per_second


def listing(keys, truncated=False, token=""):
    """A ListObjectsV2 page holding `keys`, a list of (key, size)."""
    contents = "".join(f"<Contents><Key>{key}</Key><Size>{size}</Size><ETag>&quot;e&quot;</ETag>"
                       f"<LastModified>2026-12-15T07:14:56.000Z</LastModified></Contents>" for key, size in keys)
    next_token = f"<NextContinuationToken>{token}</NextContinuationToken>" if token else ""
    return Reply(200, ('<?xml version="1.0" encoding="UTF-8"?><ListBucketResult '
                       'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                       f"{contents}<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>{next_token}"
                       "</ListBucketResult>").encode(), [("Content-Type", "application/xml")])


def error(status, code, message="", **extra):
    """The <Error> body of a refused request; `extra` adds elements such as Region."""
    more = "".join(f"<{name}>{value}</{name}>" for name, value in extra.items())
    return Reply(status, (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
                          f"<Message>{message}</Message>{more}</Error>").encode(),
                 [("Content-Type", "application/xml")])


class Endpoint:
    def __init__(self, answer, upstream=None):
        self.answer, self.upstream = answer, upstream
        self.requests, self.sent = [], 0
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # else each small answer waits for a delayed ACK

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                endpoint.requests.append((self.command, self.path))
                endpoint.serve(self, Request(self.command, self.path, self.headers, body))

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_one

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def serve(self, handler, request):
        reply = self.answer(request)
        try:
            if reply is None:
                self.forward(handler, request)
            elif isinstance(reply, Endless):
                handler.send_response(200)
                handler.send_header("Connection", "close")
                handler.end_headers()
                handler.close_connection = True
                while True:
                    handler.wfile.write(reply.chunk)
                    self.sent += len(reply.chunk)
            elif isinstance(reply, Drip):
                handler.send_response(200)
                handler.send_header("Content-Length", str(len(reply.body)))
                handler.end_headers()
                for at in range(0, len(reply.body), 2):
                    handler.wfile.write(reply.body[at:at + 2])
                    handler.wfile.flush()
                    time.sleep(1 / reply.per_second)
            else:
                handler.send_response(reply.status)
                for name, value in reply.headers:
                    handler.send_header(name, value)
                handler.send_header("Content-Length", str(len(reply.body)))
                handler.end_headers()
                if request.method != "HEAD":
                    handler.wfile.write(reply.body)
        except (BrokenPipeError, ConnectionResetError):
            handler.close_connection = True

    def forward(self, handler, request):
        host = urllib.parse.urlsplit(self.upstream).netloc
        conn = http.client.HTTPConnection(host, timeout=60)
        conn.putrequest(request.method, request.target, skip_host=True, skip_accept_encoding=True)
        for name, value in request.headers.items():
            conn.putheader(name, value)
        conn.endheaders(request.body or None)
        answer = conn.getresponse()
        body = answer.read()
        handler.send_response(answer.status)
        for name, value in answer.getheaders():
            if name.lower() not in ("content-length", "transfer-encoding", "connection"):
                handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        if request.method != "HEAD":
            handler.wfile.write(body)
        conn.close()
