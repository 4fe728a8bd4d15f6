#!/usr/bin/env python3
"""qtd with a terminal on its standard streams (a pseudo-terminal in raw
mode): a document is never written to one, standard input that is one is
no input, and a batch shows its progress there and clears it.

Usage: terminal_test.py QTD"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import tty

QTD = sys.argv[1]
failures = 0
# A shell that starts the tests in the background has them ignore SIGINT,
# and qtd leaves an ignored signal ignored: with a handler of its own here,
# the runs started below take SIGINT's default action, whoever starts this.
signal.signal(signal.SIGINT, signal.default_int_handler)


def expect(what, want, got):
    global failures
    if want != got:
        failures += 1
        print(f"FAIL: {what}: expected {want!r}, got {got!r}")


class Run:
    """qtd ARGS with the streams named in `on_terminal` ("in", "out", "err")
    on one terminal, the others on pipes (standard input empty)."""

    def __init__(self, args, cwd, on_terminal):
        master, slave = pty.openpty()
        tty.setraw(slave)
        self.master = master
        self.seen = b""
        streams = {}
        for name in ("in", "out", "err"):
            streams[name] = slave if name in on_terminal else (subprocess.DEVNULL if name == "in" else subprocess.PIPE)
        self.process = subprocess.Popen([QTD] + args, cwd=cwd, stdin=streams["in"], stdout=streams["out"],
                                        stderr=streams["err"])
        os.close(slave)

    def read_terminal(self, until=None, seconds=60):
        """What arrived on the terminal, up to a match of `until` or its end."""
        while until is None or not re.search(until, self.seen):
            ready, _, _ = select.select([self.master], [], [], seconds)
            if not ready:
                break
            try:
                data = os.read(self.master, 65536)
            except OSError:  # every end of the terminal closed
                break
            if not data:
                break
            self.seen += data
        return self.seen

    def finish(self):
        out, err = self.process.communicate(timeout=60)
        self.read_terminal()
        os.close(self.master)
        return self.process.returncode, out or b"", err or b"", self.seen


def run(args, cwd, on_terminal):
    return Run(args, cwd, on_terminal).finish()


with tempfile.TemporaryDirectory() as work:
    with open(os.path.join(work, "a.txt"), "wb") as f:
        f.write(b"alpha text")
    hint = b"Try 'qtd pack --help'.\n"
    date = ["--date", "199905051010"]

    # Standard input on a terminal is no input.
    for command in ("pack", "cat", "info", "check", "list"):
        status, out, err, seen = run([command], work, {"in"})
        expect(f"qtd {command}, terminal input: status", 2, status)
        expect(f"qtd {command}, terminal input: message",
               b"qtd: no file given\nTry 'qtd " + command.encode() + b" --help'.\n", err)

    # A document is never written to a terminal, unless forced.
    refusal = b"qtd: standard output is a terminal: no document is written there; -f forces it\n" + hint
    for args in (["-c", "a.txt"], ["-o", "-", "a.txt"], ["--stdout", "a.txt"]):
        status, out, err, seen = run(["pack"] + args, work, {"out"})
        expect(f"qtd pack {args}: status", 2, status)
        expect(f"qtd pack {args}: message", refusal, err)
        expect(f"qtd pack {args}: terminal", b"", seen)
    # Nor to one named with -o.
    master, slave = pty.openpty()
    terminal = os.ttyname(slave)
    status, out, err, seen = run(["pack", "-o", terminal, "a.txt"], work, set())
    expect("qtd pack -o TERMINAL: status", 2, status)
    expect("qtd pack -o TERMINAL: message",
           f"qtd: {terminal} is a terminal: no document is written there; -f forces it\n".encode() + hint, err)
    os.set_blocking(master, False)
    try:
        expect("qtd pack -o TERMINAL: terminal", b"", os.read(master, 65536))
    except BlockingIOError:
        pass
    os.close(slave)
    os.close(master)
    status, out, err, seen = run(["pack"] + date + ["-o", "a.qtd", "a.txt"], work, set())
    expect("qtd pack -o a.qtd: status", 0, status)
    with open(os.path.join(work, "a.qtd"), "rb") as f:
        document = f.read()
    status, out, err, seen = run(["pack", "-f", "-c"] + date + ["a.txt"], work, {"out"})
    expect("qtd pack -f -c: status", 0, status)
    expect("qtd pack -f -c: the document on the terminal", document, seen)
    # Texts go to a terminal as they are.
    status, out, err, seen = run(["cat", "a.qtd"], work, {"out"})
    expect("qtd cat: status", 0, status)
    expect("qtd cat: the text on the terminal", b"alpha text", seen)

    # The progress line of a batch that runs for more than a second: the
    # first input is a FIFO, open as long as the test holds it.
    fifo = os.path.join(work, "slow")
    os.mkfifo(fifo)
    first = rb"\rqtd: 0 of 2 files, 0\.0 MiB, [0-9]+\.[0-9] MiB/s\x1b\[K"
    progress = rb"\rqtd: [0-2] of 2 files, 0\.0 MiB, [0-9]+\.[0-9] MiB/s\x1b\[K"
    for name, args, end in (("end", [], "close"), ("Ctrl-C", [], "interrupt"), ("-q", ["-q"], "close")):
        if os.path.exists(os.path.join(work, "slow.qtd")):
            os.remove(os.path.join(work, "slow.qtd"))
        runner = Run(["pack", "-f", "-j", "1"] + args + ["slow", "a.txt"], work, {"err"})
        with open(fifo, "wb") as writer:
            writer.write(b"some text")
            writer.flush()
            if args:
                # Nothing is ever shown with -q: let the second pass, then end.
                select.select([], [], [], 1.5)
            else:
                seen = runner.read_terminal(until=first)
                expect(f"{name}: progress shown", True, re.search(first, seen) is not None)
            if end == "interrupt":
                runner.process.send_signal(signal.SIGINT)
                status, out, err, seen = runner.finish()
        if end == "close":
            status, out, err, seen = runner.finish()
        expect(f"{name}: status", -signal.SIGINT if end == "interrupt" else 0, status)
        if args:
            expect(f"{name}: terminal", b"", seen)
        else:
            # Every line shown is cleared: nothing is left after the last clear.
            expect(f"{name}: ends cleared", True, seen.endswith(b"\r\x1b[K"))
            expect(f"{name}: only progress lines", b"", re.sub(progress, b"", seen).replace(b"\r\x1b[K", b""))
        if end == "interrupt":
            expect("Ctrl-C: no document of the interrupted input", False,
                   os.path.exists(os.path.join(work, "slow.qtd")))

if failures:
    print(f"{failures} check(s) failed")
    sys.exit(1)
print("all terminal checks passed")
