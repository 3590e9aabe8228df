"""A local broadcast service for the HLS upload tests.

Usage: hls_service.py MODE [FLAG...]
Prints the port it listens on (127.0.0.1), then serves until its standard
input closes. Every request is reported on standard output as
  REQ <method> <path>
  H <name>: <value>       (one per header, names in lower case)
  B <body in hex>
  V <1 when the body is a JSON object, else 0>
  END
MODE chooses the answer to POST /start:
  plain    {"id":"abc"}
  query    {"id":"abc","uploadUri":"http://127.0.0.1:PORT/up?token=T1"}
  azure    {"id":"abc","uploadUri":"http://127.0.0.1:PORT/blob/c",
            "target":"Azure","options":{"signature":"?sv=1&sig=SECRETSIG"}}
  nonjson  a text that is not JSON
  quote    {"id":"a\"b\\c"}
  scheme   {"id":"abc","uploadUri":"file://<FLAG 'dir=...'>"}
FLAGS:
  put403          PUT answers 403
  hold_put        a PUT is answered only after a line "release PATH" (its
                  path) on stdin
  hold_progress   the same for POST /progress
  dir=PATH        directory for the scheme mode
A held request is reported as "HELD <path>" once its body was read.
"""
import http.server
import json
import sys
import threading

MODE = sys.argv[1]
FLAGS = sys.argv[2:]
releases = {}  # path: count of releases not yet used
released = threading.Condition()
closing = False
out_lock = threading.Lock()


def flag_value(name):
    for f in FLAGS:
        if f.startswith(name + "="):
            return f[len(name) + 1:]
    return ""


def emit(lines):
    with out_lock:
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def _handle(self):
        body = self._body()
        valid = 0
        try:
            valid = 1 if isinstance(json.loads(body.decode("utf-8")), dict) else 0
        except Exception:
            pass
        lines = ["REQ %s %s" % (self.command, self.path)]
        for k, v in self.headers.items():
            lines.append("H %s: %s" % (k.lower(), v))
        lines += ["B " + body.hex(), "V %d" % valid, "END"]
        emit(lines)
        held = (self.command == "PUT" and "hold_put" in FLAGS) or (
            self.path == "/progress" and "hold_progress" in FLAGS)
        if held:
            emit(["HELD " + self.path])
            with released:
                released.wait_for(lambda: closing or releases.get(self.path, 0) > 0)
                if releases.get(self.path, 0) > 0:
                    releases[self.path] -= 1
        port = self.server.server_address[1]
        if self.path == "/start":
            answers = {
                "plain": b'{"id":"abc"}',
                "query": b'{"id":"abc","uploadUri":"http://127.0.0.1:%d/up?token=T1"}' % port,
                "azure": b'{"id":"abc","uploadUri":"http://127.0.0.1:%d/blob/c","target":"Azure",'
                         b'"options":{"signature":"?sv=1&sig=SECRETSIG"}}' % port,
                "nonjson": b"not json at all",
                "quote": b'{"id":"a\\"b\\\\c"}',
                "scheme": b'{"id":"abc","uploadUri":"file://%s"}' % flag_value("dir").encode(),
            }
            self._send(200, answers[MODE], "text/plain" if MODE == "nonjson" else "application/json")
        elif self.command == "PUT":
            self._send(403 if "put403" in FLAGS else 201, b"", "text/plain")
        else:
            self._send(200, b"{}")

    do_POST = _handle
    do_PUT = _handle


def watch_input(server):
    global closing
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "release":
            with released:
                releases[words[1]] = releases.get(words[1], 0) + 1
                released.notify_all()
    with released:
        closing = True
        released.notify_all()
    server.shutdown()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=watch_input, args=(server,), daemon=True).start()
server.serve_forever()
