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
  put403=PATH     only a PUT to PATH answers 403
  hold_put        a PUT is answered only after a line "release PATH" (its
                  path) on stdin
  hold_progress   the same for POST /progress
  dir=PATH        directory for the scheme mode
  store=PATH      PUT bodies are stored in PATH as <last path component>.ts
                  and reported as "S <size> <file name>" instead of a B line;
                  the progress reports build PATH/playlist.m3u8, closed by
                  POST /stop
  quiet           nothing is reported (only the port is printed)
  endless=PATH    the request to PATH is answered 200 with a body that never
                  ends
  trickle=PATH    the request to PATH is answered 200 with a body of 2 bytes
                  a second, for ever
A held request is reported as "HELD <path>" once its body was read.
"""
import http.server
import json
import math
import os
import re
import sys
import threading
import time
import urllib.parse

if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
    print(__doc__, file=sys.stdout if len(sys.argv) >= 2 else sys.stderr)
    sys.exit(0 if len(sys.argv) >= 2 else 2)
MODE = sys.argv[1]
FLAGS = sys.argv[2:]
releases = {}  # path: count of releases not yet used
released = threading.Condition()
closing = False
out_lock = threading.Lock()
playlist = {"entries": {}, "ended": False}  # sequence: (duration, file name)


def flag_value(name):
    for f in FLAGS:
        if f.startswith(name + "="):
            return f[len(name) + 1:]
    return ""


def emit(lines):
    if "quiet" in FLAGS:
        return
    with out_lock:
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()


def stored_name(url_or_path):
    """The file a segment is stored in: the last path component, only
    letters, digits, '.', '_' and '-', with ".ts" appended when missing."""
    path = urllib.parse.urlsplit(url_or_path).path
    name = re.sub(r"[^A-Za-z0-9._-]", "_", path.rsplit("/", 1)[-1]).lstrip(".")
    if not name:
        name = "segment"
    return name if name.endswith(".ts") else name + ".ts"


def write_playlist(directory):
    """A media playlist of the reported segments in sequence order."""
    with out_lock:
        entries = sorted(playlist["entries"].items())
        target = max([1] + [int(math.ceil(d)) for _, (d, _) in entries])
        lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:%d" % target,
                 "#EXT-X-MEDIA-SEQUENCE:%d" % (entries[0][0] if entries else 0)]
        for _, (duration, name) in entries:
            lines += ["#EXTINF:%.6f," % duration, name]
        if playlist["ended"]:
            lines.append("#EXT-X-ENDLIST")
        tmp = os.path.join(directory, ".playlist.tmp")
        with open(tmp, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(tmp, os.path.join(directory, "playlist.m3u8"))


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

    def _send_forever(self, part, pause):
        """A 200 answer whose chunked body never ends (until the client
        goes or the service closes)."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            while not closing:
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass
        self.close_connection = True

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
        store = flag_value("store")
        if store and self.command == "PUT":
            name = stored_name(self.path)
            with open(os.path.join(store, name), "wb") as f:
                f.write(body)
            lines.append("S %d %s" % (len(body), name))
        else:
            lines.append("B " + body.hex())
        lines += ["V %d" % valid, "END"]
        if store and self.path == "/progress" and valid:
            report = json.loads(body.decode("utf-8"))
            playlist["entries"][int(report["sequence"])] = (float(report["duration"]),
                                                            stored_name(report["uri"]))
            write_playlist(store)
        if store and self.path == "/stop":
            playlist["ended"] = True
            write_playlist(store)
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
        if self.path in (flag_value("endless"), flag_value("trickle")):
            endless = self.path == flag_value("endless")
            self._send_forever(b" " * 65536 if endless else b"  ", 0 if endless else 1)
        elif self.path == "/start":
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
            refused = "put403" in FLAGS or self.path == flag_value("put403")
            self._send(403 if refused else 201, b"", "text/plain")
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


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that cancels its request resets the connection: nothing
        # to report.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=watch_input, args=(server,), daemon=True).start()
server.serve_forever()
