"""A small RTMP server that misbehaves on request, for the publishing tests.

Usage: rtmp_server.py [FLAG...]
Prints the port it listens on (127.0.0.1), then serves one client after the
other until its standard input closes. Without flags it plays a willing
server: the handshake, "_result" for connect and for createStream (stream
id 1), and onStatus "NetStream.Publish.Start" for publish. Every message the
client sends is reported on standard output:
  CMD <name>            a command (type 20) or data message (type 18)
  MEDIA <type> <length> an audio (8) or video (9) message
  GONE                  the client closed the connection
FLAGS:
  refuse_create   createStream is answered with "_error"
  refuse_publish  publish is answered with an onStatus of level "error"
                  (code "NetStream.Publish.BadName")
  big_connect     connect is answered only with a command message of
                  300,000 bytes (more than a client reads)
  stop_reading    once publish is answered, nothing more is read
  refuse_connect  connect is answered with "_error" (code
                  "NetConnection.Connect.Rejected"), and nothing after it
  fcpublish_error FCPublish is answered with an onStatus of level "error"
                  (code "NetStream.Publish.BadName"); the publish is taken
                  all the same, as a willing server takes it
  late_error      the first audio or video message is answered with an
                  onStatus of level "error" (code "NetStream.Publish.BadName"):
                  a server that drops a stream it had started
  close_after_start  once publish is answered, the server's side of the
                  connection is shut (it still reads)
  trickle_handshake  the handshake's answer goes out one byte every 10 ms
                  (more than 30 s in all)
"""
import socket
import struct
import sys
import threading
import time

FLAGS = sys.argv[1:]
out_lock = threading.Lock()
closing = threading.Event()


def report(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


# ---- AMF0 ----------------------------------------------------------------------
def amf_str(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_num(v):
    return b"\x00" + struct.pack(">d", v)


AMF_NULL = b"\x05"


def amf_obj(props):
    out = b"\x03"
    for k, v in props:
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + v
    return out + b"\x00\x00\x09"


def amf_first_string(payload):
    """The name a command or data message starts with, or "?"."""
    if len(payload) >= 3 and payload[0] == 2:
        n = struct.unpack(">H", payload[1:3])[0]
        return payload[3:3 + n].decode("utf-8", "replace")
    return "?"


# ---- chunks ----------------------------------------------------------------------
def chunks(cs, msg_type, msid, payload, size=128):
    """A message as form-0 and form-3 chunks of size bytes."""
    head = bytes([cs]) + struct.pack(">I", 0)[1:] + struct.pack(">I", len(payload))[1:]
    head += bytes([msg_type]) + struct.pack("<I", msid)
    out = bytearray()
    for off in range(0, max(len(payload), 1), size):
        out += head if off == 0 else bytes([0xC0 | cs])
        out += payload[off:off + size]
    return bytes(out)


def bad_name_status(cs, msid):
    """An onStatus of level "error" with the code "NetStream.Publish.BadName"."""
    return chunks(cs, 20, msid, amf_str("onStatus") + amf_num(0) + AMF_NULL + amf_obj(
        [("level", amf_str("error")), ("code", amf_str("NetStream.Publish.BadName"))]))


class Reader:
    """The client's messages out of its chunks (chunk size 128: a client
    that publishes never changes it)."""

    def __init__(self, sock):
        self.sock = sock
        self.streams = {}

    def read(self, n):
        data = b""
        while len(data) < n:
            got = self.sock.recv(n - len(data))
            if not got:
                raise EOFError
            data += got
        return data

    def message(self):
        while True:
            b0 = self.read(1)[0]
            form, cs = b0 >> 6, b0 & 0x3F
            if cs == 0:
                cs = self.read(1)[0] + 64
            elif cs == 1:
                b = self.read(2)
                cs = b[0] + 256 * b[1] + 64
            st = self.streams.setdefault(cs, {"len": 0, "type": 0, "msid": 0, "ext": False, "buf": b""})
            if form < 3:
                hdr = self.read([11, 7, 3][form])
                ts = int.from_bytes(hdr[0:3], "big")
                if form <= 1:
                    st["len"] = int.from_bytes(hdr[3:6], "big")
                    st["type"] = hdr[6]
                if form == 0:
                    st["msid"] = struct.unpack("<I", hdr[7:11])[0]
                st["ext"] = ts == 0xFFFFFF
                st["buf"] = b""
            if st["ext"]:
                self.read(4)
            take = min(128, st["len"] - len(st["buf"]))
            st["buf"] += self.read(take)
            if len(st["buf"]) >= st["len"]:
                payload, st["buf"] = st["buf"], b""
                return st["type"], payload


def serve(conn):
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        r = Reader(conn)
        c0c1 = r.read(1537)
        answer = b"\x03" + bytes(1536) + c0c1[1:]
        if "trickle_handshake" in FLAGS:
            for i in range(len(answer)):
                if closing.is_set():
                    return
                conn.sendall(answer[i:i + 1])
                time.sleep(0.01)
        else:
            conn.sendall(answer)
        r.read(1536)
        media_seen = False
        while not closing.is_set():
            msg_type, payload = r.message()
            if msg_type in (18, 20):
                name = amf_first_string(payload)
                report("CMD " + name)
            elif msg_type in (8, 9):
                report("MEDIA %d %d" % (msg_type, len(payload)))
                if "late_error" in FLAGS and not media_seen:
                    conn.sendall(bad_name_status(5, 1))
                media_seen = True
                continue
            else:
                continue
            if "refuse_connect" in FLAGS and name != "connect":
                continue
            if name == "connect":
                if "refuse_connect" in FLAGS:
                    conn.sendall(chunks(3, 20, 0, amf_str("_error") + amf_num(1) + AMF_NULL +
                                        amf_obj([("level", amf_str("error")),
                                                 ("code", amf_str("NetConnection.Connect.Rejected"))])))
                elif "big_connect" in FLAGS:
                    filler = b"\x0c" + struct.pack(">I", 300000 - 20) + bytes(300000 - 20)
                    big = amf_str("_result") + amf_num(1) + filler
                    conn.sendall(chunks(3, 20, 0, big[:300000]))
                else:
                    conn.sendall(chunks(3, 20, 0, amf_str("_result") + amf_num(1) + AMF_NULL +
                                        amf_obj([("level", amf_str("status")),
                                                 ("code", amf_str("NetConnection.Connect.Success"))])))
            elif name == "FCPublish" and "fcpublish_error" in FLAGS:
                conn.sendall(bad_name_status(3, 0))
            elif name == "createStream":
                answer = "_error" if "refuse_create" in FLAGS else "_result"
                conn.sendall(chunks(3, 20, 0, amf_str(answer) + amf_num(4) + AMF_NULL + amf_num(1)))
            elif name == "publish":
                refused = "refuse_publish" in FLAGS
                status = amf_obj([("level", amf_str("error" if refused else "status")),
                                  ("code", amf_str("NetStream.Publish.BadName" if refused
                                                   else "NetStream.Publish.Start"))])
                conn.sendall(chunks(5, 20, 1, amf_str("onStatus") + amf_num(0) + AMF_NULL + status))
                if "stop_reading" in FLAGS and not refused:
                    closing.wait()
                    return
                if "close_after_start" in FLAGS:
                    conn.shutdown(socket.SHUT_WR)
    except (EOFError, OSError):
        pass
    finally:
        report("GONE")
        conn.close()


def accept_loop(server):
    while not closing.is_set():
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
server.bind(("127.0.0.1", 0))
server.listen(4)
print(server.getsockname()[1], flush=True)
threading.Thread(target=accept_loop, args=(server,), daemon=True).start()
sys.stdin.read()
closing.set()
server.close()
