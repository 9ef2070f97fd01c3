"""What the conformance suites share: the server under test (started on a free loopback port, restarted when a
case brings it down, its log kept for the report), a client socket with a deadline, the numbering of cases by
group, and the loop that runs the cases against it and prints "ok   - ..." or "FAIL - ..." for each."""
import os
import signal
import socket
import ssl
import subprocess
import time


class CaseFailure(Exception):
    pass


def fail(msg):
    raise CaseFailure(msg)


class RawConn:
    """A client connection to the server on loopback, every wait bounded by the case's deadline; what arrives is
    gathered in buf. wrap(sock) may put a layer (TLS) on the socket."""

    def __init__(self, port, deadline, wrap=None):
        self.deadline = deadline
        self.buf = bytearray()
        self.eof = False
        self.reset = False  # the end was a reset, not a clean close
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=self.remaining())
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if wrap:
            self.sock = wrap(self.sock)

    def remaining(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            fail("timed out")
        return left

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def recv_more(self, waiting_for):
        if self.eof:
            return False
        try:
            self.sock.settimeout(max(0.001, self.deadline - time.monotonic()))
            got = self.sock.recv(1 << 20)
        except socket.timeout:
            fail(f"timed out waiting for {waiting_for}")
        except (ConnectionResetError, BrokenPipeError):
            self.eof = self.reset = True
            return False
        except (ssl.SSLEOFError, ssl.SSLZeroReturnError):
            self.eof = True
            return False
        except ssl.SSLError as e:
            self.eof = True
            if "APPLICATION_DATA_AFTER_CLOSE_NOTIFY" in str(e) or "UNEXPECTED_EOF" in str(e):
                return False
            raise
        if not got:
            self.eof = True
            return False
        self.buf += got
        return True

    def send(self, data, chunk=None, pause=0.0):
        """Writes data, in pieces of `chunk` octets with a pause between them when asked."""
        try:
            if not chunk:
                self.sock.sendall(data)
                return
            for i in range(0, len(data), chunk):
                self.sock.sendall(data[i:i + chunk])
                if pause:
                    time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLEOFError):
            pass  # the server may end the connection while we write; what it sent first is still read

    def need(self, n, waiting_for):
        """True once buf holds n octets; False when the connection ended first."""
        while len(self.buf) < n:
            if not self.recv_more(waiting_for):
                return False
        return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, cmd, flags, logdir):
        self.cmd, self.flags, self.logdir = cmd, list(flags), logdir
        self.proc = None
        self.port = None
        self.log = None

    def start(self):
        for _ in range(3):
            self.port = free_port()
            self.log = os.path.join(self.logdir, f"server-{self.port}.log")
            with open(self.log, "wb") as out:
                self.proc = subprocess.Popen(self.cmd + ["--port", str(self.port)] + self.flags,
                                             stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            until = time.monotonic() + 10
            while time.monotonic() < until and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                    return True
                except OSError:
                    time.sleep(0.05)
            self.stop()
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        rc, self.proc = self.proc.returncode, None
        return rc

    def tail(self):
        try:
            with open(self.log, "rb") as f:
                return f.read()[-400:].decode(errors="replace").strip()
        except OSError:
            return ""


def number_cases(cases):
    """(number, case) pairs: "group.case", groups counted in the order they first appear."""
    numbered, seq, groups = [], {}, []
    for c in cases:
        if c.group not in seq:
            groups.append(c.group)
        seq[c.group] = seq.get(c.group, 0) + 1
        numbered.append((f"{groups.index(c.group) + 1}.{seq[c.group]}", c))
    return numbered


def run_cases(server, numbered, counts, run_one, slack=0.0):
    """Runs the cases against one server, restarting it when a case brings it down; run_one(case, port) gives
    (None or the failure, notes). Counts into counts["passed"/"failed"]. Returns whether the server runs."""
    started = server.start()
    for num, c in numbered:
        notes = []
        if not started:
            err = "the server did not start: " + server.tail()
        else:
            t0 = time.monotonic()
            err, notes = run_one(c, server.port)
            if not server.alive():
                err = (err + "; " if err else "") + f"the server exited ({server.stop()}): {server.tail()}"
                started = server.start()
            elif err is None and time.monotonic() - t0 > c.timeout + slack:
                err = "took longer than its time limit"
        if err is None:
            counts["passed"] += 1
            print(f"ok   - {num} [{c.group}] {c.title}{' (' + '; '.join(notes) + ')' if notes else ''}", flush=True)
        else:
            counts["failed"] += 1
            print(f"FAIL - {num} [{c.group}] {c.title}: {err}", flush=True)
    return started


def stopped_cleanly(server, started, counts, what):
    """Stops the server; a crash or a hang on the way out (killed after 5 s) counts as a failure."""
    rc = server.stop()
    if started and rc is not None and rc < 0 and rc != -signal.SIGTERM:
        counts["failed"] += 1
        print(f"FAIL - {what} ended by signal {-rc} after SIGTERM: {server.tail()}")
