"""A local HTTP server for the HTTP connection tests.

Usage: http_server.py [CERT KEY]  (with a certificate and key: https)
Prints the port it listens on (127.0.0.1), then serves until its standard
input closes. Routes:
  GET /text            200 text/plain "hello world"
  GET /json            200 application/json
  GET /missing         404 text/plain "not here"
  GET /chunked         200, chunked transfer coding, 100,000 bytes in 7 chunks
  GET /big             200, 2,000,000 bytes with Content-Length
  GET /redirect        302 to /text
  GET /close           a status line and headers, then the connection closes
  GET /endless         200, chunked, a body that never ends
  GET /trickle         200, chunked, 2 bytes a second for ever
  POST|PUT /echo       (any query) 200 with the request body (Content-Length or chunked),
                       its Content-Type and the request's Authorization header
                       in X-Authorization
  PUT /upload-status   reads a chunked body and reports its size; each chunk
                       received is reported on standard output as "chunk N"
"""
import http.server
import ssl
import sys
import threading
import time


def pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, ctype="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _read_body(self, report=False):
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            data = b""
            while True:
                line = self.rfile.readline()
                if not line:
                    return data
                size = int(line.strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
                if report:
                    print("chunk %d" % len(data), flush=True)
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_GET(self):
        if self.path == "/text":
            self._send(200, b"hello world", "text/plain; charset=utf-8")
        elif self.path == "/json":
            self._send(200, b'{"a":1}', "application/json")
        elif self.path == "/missing":
            self._send(404, b"not here")
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            data = pattern(100000)
            for at in range(0, len(data), 15000):
                part = data[at:at + 15000]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/big":
            self._send(200, pattern(2000000), "application/octet-stream")
        elif self.path in ("/endless", "/trickle"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            part = pattern(65536) if self.path == "/endless" else b"ab"
            try:
                while True:
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                    self.wfile.flush()
                    if self.path == "/trickle":
                        time.sleep(1)
            except OSError:
                pass  # the client gave up
            self.close_connection = True
        elif self.path == "/redirect":
            self._send(302, b"", extra=[("Location", "/text")])
        elif self.path == "/close":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
        else:
            self._send(404, b"")

    def do_POST(self):
        if self.path.split("?")[0] == "/echo":
            body = self._read_body()
            self._send(200, body, self.headers.get("Content-Type", "application/octet-stream"),
                       [("X-Authorization", self.headers.get("Authorization", ""))])
        else:
            self._send(404, b"")

    def do_PUT(self):
        if self.path.split("?")[0] == "/echo":
            self.do_POST()
        elif self.path == "/upload-status":
            body = self._read_body(report=True)
            self._send(200, b"%d" % len(body))
        else:
            self._send(404, b"")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) == 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
