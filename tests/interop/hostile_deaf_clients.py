"""Clients that ask for a large file and never read it, against a server whose send time limit is LIMIT_MS. Each
deaf client's receive buffer is made small, so the server's output backs up at once. Meanwhile a normal client
must be answered (on the loops: once the limit has freed the work-operation threads the deaf answers held), and
the deaf connections must be closed by the server within the limit plus some slack: the server side of each
(found in /proc/net/tcp) is no longer ESTABLISHED.

Usage: hostile_deaf_clients.py PORT LIMIT_MS PATH DEAF_COUNT   Prints "ok   - ..." / "FAIL - ..."; exit 1 on a failure.
"""
import socket
import sys
import time

SLACK_S = 3.0  # beyond the limit: what the server may take to act on it


def established_server_sides(port, peer_ports):
    """Peer ports whose server-side socket (local port PORT on 127.0.0.1) is still ESTABLISHED."""
    found = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if int(local.split(":")[1], 16) != port or state != "01":
                continue
            rport = int(remote.split(":")[1], 16)
            if rport in peer_ports:
                found.add(rport)
    return found


def deaf_client(port, path):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connect: the window stays small
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    return s


def normal_request(port, deadline):
    """Seconds until a whole answer to GET / came, or None when none came before the deadline."""
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=max(0.1, deadline - start))
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        if data.startswith(b"HTTP/1.1 200") and b"\r\n\r\n" in data:
            return time.monotonic() - start
    except OSError:
        pass
    return None


def main():
    port, limit_s, path, count = int(sys.argv[1]), int(sys.argv[2]) / 1000.0, sys.argv[3], int(sys.argv[4])
    results = []

    def check(what, ok):
        results.append(ok)
        print(("ok   - " if ok else "FAIL - ") + what, flush=True)

    start = time.monotonic()
    deaf = [deaf_client(port, path) for _ in range(count)]
    peer_ports = {s.getsockname()[1] for s in deaf}
    time.sleep(0.5)  # the server takes the requests and fills their sockets
    took = normal_request(port, start + limit_s + SLACK_S + 3.0)
    check(f"a normal client is served while {count} deaf clients wait"
          + (f" ({took:.1f} s)" if took is not None else " (no answer)"), took is not None)
    # Still open shortly before the limit: nothing cuts them early (checked only when the limit leaves room).
    if limit_s >= 1.5 and time.monotonic() - start < limit_s - 0.5:
        time.sleep(max(0.0, start + limit_s - 0.5 - time.monotonic()))
        still = established_server_sides(port, peer_ports)
        check(f"the deaf connections are still open before the limit ({len(still)} of {count})", len(still) == count)
    time.sleep(max(0.0, start + limit_s + SLACK_S - time.monotonic()))
    still = established_server_sides(port, peer_ports)
    check(f"the deaf connections are closed {limit_s + SLACK_S:.1f} s after their requests "
          f"({len(still)} of {count} still open)", not still)
    for s in deaf:
        s.close()
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
