#!/usr/bin/env python3
"""Holds idle keep-alive connections to a server on 127.0.0.1, for scripts/bench-http.

Each connection sends one request, reads the whole answer, then stays open and silent. Prints
"held N failed F" once every connection is held or has failed, keeps them until standard input
closes, then prints "open N closed_by_server C" and resets them all (no TIME_WAIT left behind).

Usage: idle_holder.py <port> <count> [<method> <path>]   (default OPTIONS /api/v1/langs)
"""

import errno
import resource
import selectors
import socket
import struct
import sys
import time

IN_FLIGHT = 256  # connections being opened at once: more would overflow the listen backlog
SETUP_SECONDS = 120


class Connection:
    def __init__(self, sock, request):
        self.sock = sock
        self.unsent = request
        self.received = b""

    def answer_complete(self):
        head, found, body = self.received.partition(b"\r\n\r\n")
        if not found:
            return False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                return len(body) >= int(value)
        return True


class Holder:
    def __init__(self, port, count, request):
        self.port = port
        self.wanted = count
        self.request = request
        self.selector = selectors.DefaultSelector()
        self.opening = 0
        self.started = 0
        self.held = []
        self.failed = 0
        self.first_failure = ""
        self.closed_by_server = 0

    def open_more(self):
        while self.opening < IN_FLIGHT and self.started < self.wanted:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            rc = sock.connect_ex(("127.0.0.1", self.port))
            self.started += 1
            if rc not in (0, errno.EINPROGRESS):
                self.fail(sock, None, errno.errorcode.get(rc, str(rc)))
                continue
            self.opening += 1
            self.selector.register(sock, selectors.EVENT_WRITE, Connection(sock, self.request))

    def fail(self, sock, registered, reason):
        if registered:
            self.selector.unregister(sock)
            self.opening -= 1
        sock.close()
        self.failed += 1
        self.first_failure = self.first_failure or reason

    def step(self, conn, events):
        sock = conn.sock
        try:
            if events & selectors.EVENT_WRITE:
                err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    return self.fail(sock, True, errno.errorcode.get(err, str(err)))
                conn.unsent = conn.unsent[sock.send(conn.unsent):]
                if not conn.unsent:
                    self.selector.modify(sock, selectors.EVENT_READ, conn)
                return None
            data = sock.recv(65536)
        except OSError as e:
            return self.fail(sock, True, e.strerror or str(e))
        if not data:
            return self.fail(sock, True, "closed before the answer")
        conn.received += data
        if conn.answer_complete():
            # Still watched: a server that closes an idle connection is counted.
            self.opening -= 1
            conn.received = b""
            self.held.append(conn)
            self.selector.modify(sock, selectors.EVENT_READ, None)
        return None

    def establish(self):
        deadline = time.monotonic() + SETUP_SECONDS
        self.open_more()
        while self.opening > 0 and time.monotonic() < deadline:
            for key, events in self.selector.select(timeout=1):
                if key.data is None:
                    self.watch_held(key.fileobj)
                else:
                    self.step(key.data, events)
            self.open_more()
        for key in list(self.selector.get_map().values()):
            if key.data is not None:  # still opening when time ran out
                self.fail(key.fileobj, True, "no answer in time")

    def watch_held(self, sock):
        try:
            data = sock.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.selector.unregister(sock)
            self.closed_by_server += 1

    def hold_until_stdin_closes(self):
        self.selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
        while True:
            for key, _ in self.selector.select():
                if key.data == "stdin":
                    if not sys.stdin.buffer.read1(4096):
                        return
                elif key.data is None:
                    self.watch_held(key.fileobj)

    def release(self):
        reset = struct.pack("ii", 1, 0)
        for conn in self.held:
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
            conn.sock.close()


def main():
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__.strip().splitlines()[-1])
    port, count = int(sys.argv[1]), int(sys.argv[2])
    method, path = sys.argv[3:5] if len(sys.argv) == 5 else ("OPTIONS", "/api/v1/langs")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    holder = Holder(port, count, request)
    holder.establish()
    line = f"held {len(holder.held)} failed {holder.failed}"
    if holder.first_failure:
        line += f" first_failure {holder.first_failure.replace(' ', '_')}"
    print(line, flush=True)
    holder.hold_until_stdin_closes()
    print(f"open {len(holder.held) - holder.closed_by_server} "
          f"closed_by_server {holder.closed_by_server}", flush=True)
    holder.release()


if __name__ == "__main__":
    main()
