#!/usr/bin/env python3
"""A forwarding HTTP proxy for the resumption measurement that cuts connections on purpose.

The Updater sends its absolute-URI requests here (http_proxy); each is passed unchanged to the
upstream server (nginx) and its answer relayed back. For the update archive, the connection is
reset once the relayed body reaches the next offset of the file listed in CUTS_FILE (one decimal
offset a line; each cut is used once and removed from the file). Every relayed response is
appended to LOG_FILE as one JSON line: path, status, first file offset, body bytes relayed,
whether it was cut.

Usage: fault_proxy.py LISTEN_PORT UPSTREAM_PORT CUTS_FILE LOG_FILE
"""
import fcntl
import json
import os
import socket
import struct
import sys
import threading
import time

listen_port, upstream_port = int(sys.argv[1]), int(sys.argv[2])
cuts_file, log_file = sys.argv[3], sys.argv[4]
lock = threading.Lock()
CHUNK = 64 * 1024


def next_cut(after):
    """The first listed cut beyond `after`, removed from the list; None when there is none."""
    with lock:
        try:
            with open(cuts_file) as f:
                cuts = sorted(int(line) for line in f if line.strip())
        except FileNotFoundError:
            return None
        chosen = next((c for c in cuts if c > after), None)
        if chosen is not None:
            cuts.remove(chosen)
            with open(cuts_file + ".new", "w") as f:
                f.writelines(f"{c}\n" for c in cuts)
            os.replace(cuts_file + ".new", cuts_file)
        return chosen


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


SIOCOUTQ = 0x5411  # bytes written to a TCP socket that its peer has not acknowledged yet


def wait_delivered(sock):
    """Waits (at most 5 s) until the peer's stack holds every byte written: a reset would
    otherwise throw away what is still in our send buffer, and the cut would land elsewhere."""
    for _ in range(5000):
        if struct.unpack("i", fcntl.ioctl(sock.fileno(), SIOCOUTQ, b"\0\0\0\0"))[0] == 0:
            return
        time.sleep(0.001)


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def serve(client):
    upstream = socket.socket()
    # A small window: the server cannot run far ahead of what reaches the Updater.
    upstream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
    try:
        request, _ = read_head(client)
        if request is None:
            return
        path = request.split(b" ", 2)[1].decode("latin-1")
        upstream.connect(("127.0.0.1", upstream_port))
        upstream.sendall(request)
        head, body = read_head(upstream)
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        start = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.lower() == "content-range":
                start = int(value.strip().split(" ")[1].split("-")[0])
        client.sendall(head)
        cut = next_cut(start) if path.endswith("/Update.zip") else None
        relayed, at, was_cut = 0, start, False
        while True:
            if not body:
                body = upstream.recv(CHUNK)
                if not body:
                    break
            if cut is not None and at + len(body) >= cut:
                client.sendall(body[: cut - at])
                relayed += cut - at
                was_cut = True
                break
            client.sendall(body)
            relayed += len(body)
            at += len(body)
            body = b""
        with lock, open(log_file, "a") as log:
            log.write(json.dumps({"path": path, "status": status, "start": start, "relayed": relayed,
                                  "cut": was_cut}) + "\n")
        if was_cut:
            wait_delivered(client)
            reset(client)
            reset(upstream)
            return
    except OSError:
        pass
    client.close()
    upstream.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", listen_port))
listener.listen(16)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
