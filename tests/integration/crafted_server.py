#!/usr/bin/env python3
"""A loopback HTTP server that answers with crafted, often broken, responses.

The integration tests of the downloader start it, read the port from the first
line of its standard output, and pick the answer by the first segment of the
request path ("/chunked/x" is answered in the mode "chunked") unless --mode
fixes one mode for every connection. Each connection is answered in a thread
of its own; SIGTERM ends the server.

Every answer is sent only after the whole request head was read: a socket
closed with unread bytes sends a reset instead of the orderly close that most
modes are about. Complete answers keep the connection open afterwards until
the client closes it (or 10 s pass), so that a client that waits for the close
instead of following the framing is caught.

Modes (the body is the content of --body, or b"crafted body\\n"):
  raw                  the bytes of --raw exactly, then close
  ok                   200 with Content-Length
  chunked              200, chunked, the body in chunks of growing size
  close-delimited      HTTP/1.0 200 without length; the close ends the body
  lf-only              like close-delimited, every line ended by a bare LF
  404, 301, 500        that status with a short counted body
  stall                waits --stall seconds (default 6), then answers like ok
  slow                 like ok, the body in --piece-byte pieces --delay s apart
  close-mid-body       announces 1000 bytes more than it sends, then closes
  close-before-status  closes without sending anything
  close-in-headers     closes inside the header section
  chunked-cut          a chunked body closed before its last chunk
  reset-mid-body       announces twice the body, sends it, then resets (SO_LINGER 0)
  split                the bytes of --raw in two writes --delay s apart, cut at the
                       offset the second path segment gives ("/split/17"), then close

Hostile modes (each goes on until the client closes, or --hold s pass):
  silent               reads the request and sends nothing
  drip                 a 200 with the body's length, then the body one byte every --delay s
  endless-headers      a status line, then 100-byte header lines without end
  huge-length          announces 2,000,000,000 bytes and streams them
  longer-than-length   announces the body's length, sends the body and 1 MiB more
  endless-unframed     HTTP/1.0 200 without length, streaming without end
  endless-chunked      a chunked body whose chunks never end
  connection-flood     60 KB of "Connection:" lines of many words, then like ok

Ranges and failing connections (Range "bytes=N-" only; the first --failures
connections of the server fail as the mode says, the later ones are answered
like ranged):
  ranged               200 with the body, or 206 with the rest from byte N and a
                       Content-Range "bytes N-(size-1)/size"; both carry the
                       body's strong ETag (or --etag), and an If-Range naming
                       another one gets the 200
  bad-range            like ranged, but the 206 says it starts one byte early
  gated                like ok, the body in --piece-byte pieces; piece k (k >= 1)
                       goes out only once the file --gate-dir/k exists
  flaky                the failing connections are reset right after the request
  cut                  the failing connections announce the (rest of the) body
                       and close after half of it
  double-range         the failing connections are cut as in cut; a range
                       "bytes=N-" is then answered with a 206 of the rest's
                       length carrying the body's FIRST bytes, under two
                       Content-Range lines: "bytes 0-(L-1)/size" (what it
                       carries) and "bytes N-(size-1)/size" (what was asked)

Captive portals (the body is the portal's page; every connection is closed
after half of it, whatever was asked):
  portal-chunked       200 text/html, chunked, closed before the last chunk
  portal-unsized       HTTP/1.1 200 text/html without length or chunking
  portal-counted       200 text/html with the page's Content-Length, no validator
  portal-tagged        like portal-counted, with a strong ETag of the portal's own

Servers that refuse every request:
  reset                every connection is reset right after its request
  unavailable          503 with "Retry-After: <--retry-after>" (default 3600)

--route PATH=MODE[:BODYFILE] answers the request path PATH in MODE (with that
body); other paths are answered as --mode or the first segment says. --port
binds that port instead of a free one.

--log FILE appends "accepted" for every connection, "request <first line>"
once its request was read, "range <value>" when it asked for a range, and
"if-none-match <value>" / "if-modified-since <value>" for those fields.
"""

import argparse
import hashlib
import os
import socket
import struct
import sys
import threading
import time

LINGER_LIMIT_S = 10.0


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mode", help="answer every connection in this mode")
    parser.add_argument("--raw", help="file whose bytes the raw mode sends")
    parser.add_argument("--body", help="file holding the body of the other modes")
    parser.add_argument("--log", help="file that records connections and requests")
    parser.add_argument("--stall", type=float, default=6.0)
    parser.add_argument("--piece", type=int, default=4)
    parser.add_argument("--delay", type=float, default=0.1)
    parser.add_argument("--hold", type=float, default=120.0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--route", action="append", default=[])
    parser.add_argument("--failures", type=int, default=0)
    parser.add_argument("--gate-dir")
    parser.add_argument("--etag", help="the ranged modes' ETag (with its quotes), as another "
                        "server gives the same file")
    parser.add_argument("--retry-after", type=int, default=3600)
    return parser.parse_args()


class Server:
    def __init__(self, options):
        self.options = options
        self.log_lock = threading.Lock()
        self.failed = 0
        self.body = b"crafted body\n"
        if options.body:
            with open(options.body, "rb") as f:
                self.body = f.read()
        self.routes = {}
        for route in options.route:
            path, answer = route.split("=", 1)
            mode, _, body_file = answer.partition(":")
            body = None
            if body_file:
                with open(body_file, "rb") as f:
                    body = f.read()
            self.routes[path] = (mode, body)

    def log(self, line):
        if not self.options.log:
            return
        with self.log_lock:
            with open(self.options.log, "a") as f:
                f.write(line + "\n")

    # --- helpers ---------------------------------------------------------

    @staticmethod
    def read_request_head(conn):
        data = b""
        conn.settimeout(10)
        while b"\r\n\r\n" not in data and b"\n\n" not in data:
            try:
                piece = conn.recv(4096)
            except OSError:
                return None
            if not piece:
                return None
            data += piece
        return data

    @staticmethod
    def wait_for_client_close(conn):
        # Complete answers leave closing to the client; a bounded wait keeps a
        # client that never closes from holding the server for ever.
        deadline = time.monotonic() + LINGER_LIMIT_S
        conn.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                if not conn.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    @staticmethod
    def counted_head(status, length, extra=b""):
        return (b"HTTP/1.1 " + status + b"\r\nContent-Type: application/octet-stream\r\n" +
                b"Content-Length: " + str(length).encode() + b"\r\n" + extra +
                b"Connection: close\r\n\r\n")

    def counted(self, status, body, extra=b""):
        return self.counted_head(status, len(body), extra) + body

    def chunks(self, body):
        out = b""
        size, at = 1, 0
        while at < len(body):
            piece = body[at:at + size]
            out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            at += len(piece)
            size *= 3
        return out

    # --- the modes -------------------------------------------------------

    def stream(self, conn, head, piece, delay=0.0):
        # Sends `head`, then `piece` again and again until the client goes or
        # --hold seconds pass.
        deadline = time.monotonic() + self.options.hold
        conn.sendall(head)
        while time.monotonic() < deadline:
            conn.sendall(piece)
            if delay:
                time.sleep(delay)

    @staticmethod
    def range_start(head):
        for line in head.split(b"\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"range":
                value = value.strip()
                if value.startswith(b"bytes=") and value.endswith(b"-"):
                    try:
                        return int(value[6:-1])
                    except ValueError:
                        return None
        return None

    def take_failure(self):
        with self.log_lock:
            if self.failed < self.options.failures:
                self.failed += 1
                return True
        return False

    @staticmethod
    def header_value(head, wanted):
        for line in head.split(b"\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == wanted:
                return value.strip()
        return None

    def entity_tag(self, body):
        if self.options.etag:
            return self.options.etag.encode()
        return b'"' + hashlib.sha256(body).hexdigest()[:16].encode() + b'"'

    def ranged(self, conn, body, start, early=0, head=b""):
        # 206 for a range inside the body, else 200 with all of it; both name
        # the body's strong ETag, and an If-Range naming another one gets the
        # whole body, as real servers answer.
        tag = self.entity_tag(body)
        validator = b"ETag: " + tag + b"\r\n"
        if_range = self.header_value(head, b"if-range")
        if start is not None and 0 < start < len(body) and if_range in (None, tag):
            first = start - early
            extra = b"Content-Range: bytes %d-%d/%d\r\n" % (first, len(body) - 1, len(body))
            return (self.counted_head(b"206 Partial Content", len(body) - start, extra + validator),
                    body[start:])
        return self.counted_head(b"200 OK", len(body), validator), body

    @staticmethod
    def reset(conn):
        # close() then sends a reset instead of the orderly close.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def double_range(self, conn, body, head):
        start = self.range_start(head)
        answer_head, rest = self.ranged(conn, body, start, 0, head)
        if self.take_failure():
            conn.sendall(answer_head + rest[:len(rest) // 2])
            return
        if start is None or not 0 < start < len(body):
            conn.sendall(answer_head + rest)
            self.wait_for_client_close(conn)
            return
        carried = body[:len(body) - start]
        extra = (b"Content-Range: bytes 0-%d/%d\r\n" % (len(carried) - 1, len(body)) +
                 b"Content-Range: bytes %d-%d/%d\r\n" % (start, len(body) - 1, len(body)) +
                 b"ETag: " + self.entity_tag(body) + b"\r\n")
        conn.sendall(self.counted_head(b"206 Partial Content", len(carried), extra) + carried)
        self.wait_for_client_close(conn)

    def portal(self, conn, mode, body):
        half = body[:len(body) // 2]
        html = b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        if mode == "portal-chunked":
            conn.sendall(html + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                         self.chunks(half))
        elif mode == "portal-unsized":
            conn.sendall(html + b"Connection: close\r\n\r\n" + half)
        else:
            tag = b"ETag: \"portal-page-1\"\r\n" if mode == "portal-tagged" else b""
            conn.sendall(html + b"Content-Length: %d\r\n" % len(body) + tag +
                         b"Connection: close\r\n\r\n" + half)

    def answer(self, conn, mode, path, body=None, head=b""):
        if body is None:
            body = self.body
        if mode == "double-range":
            self.double_range(conn, body, head)
        elif mode.startswith("portal-"):
            self.portal(conn, mode, body)
        elif mode == "reset":
            self.reset(conn)
        elif mode == "unavailable":
            conn.sendall(self.counted(b"503 Service Unavailable", b"busy\n",
                                      b"Retry-After: %d\r\n" % self.options.retry_after))
            self.wait_for_client_close(conn)
        elif mode in ("ranged", "bad-range", "flaky", "cut"):
            start = self.range_start(head)
            if mode == "flaky" and self.take_failure():
                self.reset(conn)
                return
            answer_head, rest = self.ranged(conn, body, start, 1 if mode == "bad-range" else 0,
                                            head)
            if mode == "cut" and self.take_failure():
                conn.sendall(answer_head + rest[:len(rest) // 2])
                return
            conn.sendall(answer_head + rest)
            self.wait_for_client_close(conn)
        elif mode == "gated":
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pieces = [body[at:at + self.options.piece]
                      for at in range(0, len(body), self.options.piece)]
            deadline = time.monotonic() + self.options.hold
            conn.sendall(self.counted_head(b"200 OK", len(body)) + (pieces[0] if pieces else b""))
            for k in range(1, len(pieces)):
                gate = os.path.join(self.options.gate_dir, str(k))
                while not os.path.exists(gate) and time.monotonic() < deadline:
                    time.sleep(0.005)
                conn.sendall(pieces[k])
            self.wait_for_client_close(conn)
        elif mode == "split":
            with open(self.options.raw, "rb") as f:
                raw = f.read()
            parts = path.strip("/").split("/")
            at = int(parts[1]) if len(parts) > 1 else 0
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if at > 0:
                conn.sendall(raw[:at])
                time.sleep(self.options.delay)
            conn.sendall(raw[at:])
        elif mode == "silent":
            conn.settimeout(self.options.hold)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
        elif mode == "drip":
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sendall(self.counted_head(b"200 OK", len(body)))
            deadline = time.monotonic() + self.options.hold
            for at in range(len(body)):
                if time.monotonic() > deadline:
                    break
                conn.sendall(body[at:at + 1])
                time.sleep(self.options.delay)
            self.wait_for_client_close(conn)
        elif mode == "endless-headers":
            self.stream(conn, b"HTTP/1.1 200 OK\r\n", b"X-Filler: " + b"f" * 88 + b"\r\n")
        elif mode == "huge-length":
            self.stream(conn, self.counted_head(b"200 OK", 2000000000), b"\0" * 65536)
        elif mode == "longer-than-length":
            conn.sendall(self.counted(b"200 OK", body) + b"\0" * (1 << 20))
            self.wait_for_client_close(conn)
        elif mode == "endless-unframed":
            self.stream(conn, b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n",
                        b"\0" * 65536)
        elif mode == "endless-chunked":
            self.stream(conn, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                        b"10000\r\n" + b"\0" * 65536 + b"\r\n")
        elif mode == "connection-flood":
            words = b",".join(b"w%d" % i for i in range(2000))
            flood = b""
            while len(flood) < 60000:
                flood += b"Connection: " + words + b"\r\n"
            conn.sendall(self.counted(b"200 OK", body, flood))
            self.wait_for_client_close(conn)
        elif mode == "raw":
            with open(self.options.raw, "rb") as f:
                conn.sendall(f.read())
        elif mode == "ok":
            conn.sendall(self.counted(b"200 OK", body))
            self.wait_for_client_close(conn)
        elif mode == "chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                         b"Connection: close\r\n\r\n" + self.chunks(body) + b"0\r\n\r\n")
            self.wait_for_client_close(conn)
        elif mode == "close-delimited":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
                         body)
        elif mode == "lf-only":
            conn.sendall(b"HTTP/1.0 200 OK\nContent-Type: application/octet-stream\n\n" + body)
        elif mode == "404":
            conn.sendall(self.counted(b"404 Not Found", b"not found\n"))
            self.wait_for_client_close(conn)
        elif mode == "301":
            conn.sendall(self.counted(b"301 Moved Permanently", b"moved\n",
                                      b"Location: /ok/elsewhere\r\n"))
            self.wait_for_client_close(conn)
        elif mode == "500":
            conn.sendall(self.counted(b"500 Internal Server Error", b"broken\n"))
            self.wait_for_client_close(conn)
        elif mode == "stall":
            time.sleep(self.options.stall)
            conn.sendall(self.counted(b"200 OK", body))
            self.wait_for_client_close(conn)
        elif mode == "slow":
            conn.sendall(self.counted_head(b"200 OK", len(body)))
            for at in range(0, len(body), self.options.piece):
                time.sleep(self.options.delay)
                conn.sendall(body[at:at + self.options.piece])
            self.wait_for_client_close(conn)
        elif mode == "close-mid-body":
            conn.sendall(self.counted_head(b"200 OK", len(body) + 1000) + body)
        elif mode == "close-before-status":
            pass
        elif mode == "close-in-headers":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Cut: ")
        elif mode == "chunked-cut":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                         b"Connection: close\r\n\r\n" + self.chunks(body))
        elif mode == "reset-mid-body":
            conn.sendall(self.counted_head(b"200 OK", 2 * len(body)) + body)
            # Let the client take in what was sent before the reset discards
            # the connection.
            time.sleep(0.3)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            conn.sendall(self.counted(b"400 Bad Request", b"unknown mode\n"))

    def handle(self, conn):
        try:
            head = self.read_request_head(conn)
            if head is None:
                return
            first_line = head.split(b"\n", 1)[0].rstrip(b"\r").decode("latin-1")
            self.log("request " + first_line)
            start = self.range_start(head)
            if start is not None:
                self.log("range bytes=%d-" % start)
            for field in (b"if-none-match", b"if-modified-since"):
                value = self.header_value(head, field)
                if value is not None:
                    self.log(field.decode() + " " + value.decode("latin-1"))
            parts = first_line.split(" ")
            path = parts[1] if len(parts) > 1 else "/"
            if path in self.routes:
                mode, body = self.routes[path]
                self.answer(conn, mode, path, body, head)
                return
            mode = self.options.mode
            if not mode:
                mode = path.lstrip("/").split("/", 1)[0].split("?", 1)[0]
            self.answer(conn, mode, path, head=head)
        except OSError:
            pass
        finally:
            conn.close()

    def serve(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.options.port))
        listener.listen(16)
        print(listener.getsockname()[1], flush=True)
        while True:
            conn, _ = listener.accept()
            self.log("accepted")
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        Server(parse_arguments()).serve()
    except KeyboardInterrupt:
        sys.exit(0)
