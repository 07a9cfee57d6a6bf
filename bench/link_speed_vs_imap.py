#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Quillmere's quillmere-backup next to mbsync + Dovecot over the same delayed link.

Run through bench/link_speed_vs_imap.sh, which builds the programs first. See that script for
what is measured; this program runs the cases and prints the figures. It asserts nothing.
"""

import argparse
import atexit
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USER = "bench@quillmere.test"
PASSWORD = "bench-link-password"

children = []  # (Popen, how to stop it) of the servers and proxies, stopped at exit


def stop_children():
    while children:
        process, stop = children.pop()
        if process.poll() is None:
            stop(process)
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def terminate(process):
    process.terminate()


def close_input(process):
    # imap_baseline.sh --serve stops Dovecot and removes its directory when its input ends.
    try:
        process.stdin.close()
    except OSError:
        pass
    process.terminate()


def start(arguments, stop=terminate, **kwargs):
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True, **kwargs)
    children.append((process, stop))
    line = process.stdout.readline()
    if not line:
        raise SystemExit("link bench: %s did not start" % arguments[0])
    return process, line.strip()


def more_urgent():
    # The proxy stands for the link: on a busy machine it should not wait for a time slice
    # before it passes bytes on (works only where the priority may be raised).
    try:
        os.nice(-10)
    except OSError:
        pass


# --- the link -------------------------------------------------------------------------------


class Proxy:
    started = 0

    def __init__(self, binary, target_port, rtt_ms, work, name, handshake):
        Proxy.started += 1
        self.log = os.path.join(work, "proxy-%d-%s-%g.log" % (Proxy.started, name, rtt_ms))
        arguments = [binary, "--target", str(target_port), "--rtt-ms", str(rtt_ms),
                     "--log", self.log]
        if handshake:
            arguments.append("--handshake")
        self.process, line = start(arguments, preexec_fn=more_urgent)
        self.port = int(line.split()[1])
        self.seen = 0

    def since_last(self, settle_s=10.0):
        """Connections opened since the last call and the bytes they carried to the client,
        waiting (up to settle_s) for the proxy to pass on the connections' ends."""
        deadline = time.monotonic() + settle_s
        while True:
            with open(self.log) as f:
                lines = f.read().splitlines()[self.seen:]
            opened = [l.split()[1] for l in lines if l.startswith("open ")]
            closed = {l.split()[1]: int(l.split()[3]) for l in lines if l.startswith("close ")}
            if all(c in closed for c in opened) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        # Only whole records: a connection still open stays for the next call.
        done = len(lines)
        for i, l in enumerate(lines):
            if l.startswith("open ") and l.split()[1] not in closed:
                done = i
                break
        self.seen += done
        return len(opened), sum(closed.get(c, 0) for c in opened)

    def stop(self):
        children.remove((self.process, terminate))
        self.process.terminate()
        self.process.wait()


def echo_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def serve():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=echo, args=(connection,), daemon=True).start()

    def echo(connection):
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = connection.recv(4096)
            if not data:
                break
            connection.sendall(data)
        connection.close()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def round_trips(port, count=25):
    """Median and largest time of `count` small exchanges over one connection, in ms."""
    connection = socket.create_connection(("127.0.0.1", port))
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(count):
        started = time.monotonic()
        connection.sendall(b"ping")
        received = b""
        while len(received) < 4:
            received += connection.recv(4)
        times.append((time.monotonic() - started) * 1000)
    connection.close()
    return statistics.median(times), max(times)


def link_check(binary, work, rtts):
    port = echo_server()
    direct, _ = round_trips(port)
    print("link check (25 small exchanges each, one connection): direct loopback %.3f ms"
          % direct)
    for rtt in rtts:
        proxy = Proxy(binary, port, rtt, work, "check", False)
        median, largest = round_trips(proxy.port)
        print("  through the proxy at %g ms: median %.3f ms (%.3f ms above the setting), "
              "largest %.3f ms" % (rtt, median, median - rtt, largest))
        proxy.stop()


# --- the two sides --------------------------------------------------------------------------


class Run:
    def __init__(self, seconds, cpu, rss_mb, messages, ok, connections=0, down_mb=0.0):
        self.seconds = seconds
        self.cpu = cpu
        self.rss_mb = rss_mb
        self.messages = messages
        self.ok = ok
        self.connections = connections
        self.down_mb = down_mb


def measured(arguments, env, out_path, err_path):
    """Runs one process; returns (wall seconds, user+sys seconds, peak RSS MB, exit code)."""
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        started = time.monotonic()
        process = subprocess.Popen(arguments, env=env, stdout=out, stderr=err,
                                   stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    return (seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0,
            process.returncode)


def fresh(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path)
    # What the previous run left for the disk to write is written now, not during this run.
    os.sync()


def tail(path, lines=5):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:]).rstrip()
    except OSError:
        return ""


class Quillmere:
    name = "quillmere"
    link = "activesync"

    def __init__(self, binary, server_port, work):
        self.binary = binary
        self.server_port = server_port
        self.work = work

    def run(self, port, expected, folder=None):
        destination = os.path.join(self.work, "quillmere-destination")
        home = os.path.join(self.work, "quillmere-home")
        fresh(home)
        fresh(destination)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QUILLMERE_", "DBUS_", "XDG_"))}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), QUILLMERE_PASSWORD=PASSWORD)
        arguments = [self.binary, "--user", USER, "--server", "http://127.0.0.1:%d" % port,
                     "--json", "--quiet"]
        if folder:
            arguments += ["--folder", folder]
        arguments.append(destination)
        out = os.path.join(self.work, "quillmere.out")
        err = os.path.join(self.work, "quillmere.err")
        seconds, cpu, rss, code = measured(arguments, env, out, err)
        messages = 0
        try:
            with open(out) as f:
                summary = json.load(f)
            messages = sum(int(entry.get("new_messages", 0)) for entry in summary["folders"])
        except (OSError, ValueError, KeyError):
            pass
        ok = code == 0 and messages == expected
        if not ok:
            print("    quillmere-backup: exit %d, %d of %d messages: %s"
                  % (code, messages, expected, tail(err)))
        return Run(seconds, cpu, rss, messages, ok)


class Mbsync:
    link = "imap"

    def __init__(self, work, fsync=True):
        self.work = work
        self.fsync = fsync
        self.name = "mbsync" if fsync else "mbsync-no-fsync"

    def run(self, port, expected, folder=None):
        destination = os.path.join(self.work, "mbsync-maildir")
        fresh(destination)
        rc = os.path.join(self.work, "mbsyncrc")
        with open(rc, "w") as f:
            f.write(
                "FSync %s\n\n"
                "IMAPAccount bench\nHost 127.0.0.1\nPort %d\nUser bench\nPass bench\n"
                "SSLType None\nAuthMechs PLAIN\n\n"
                "IMAPStore remote\nAccount bench\n\n"
                "MaildirStore local\nPath %s/\nInbox %s/INBOX\n\n"
                "Channel copy\nFar :remote:\nNear :local:\nPatterns %s\nCreate Near\n"
                "Sync Pull\nSyncState *\n"
                % ("yes" if self.fsync else "no", port, destination, destination, folder or "*"))
        out = os.path.join(self.work, "mbsync.out")
        err = os.path.join(self.work, "mbsync.err")
        seconds, cpu, rss, code = measured(["mbsync", "-q", "-c", rc, "copy"], dict(os.environ),
                                           out, err)
        messages = 0
        for root, _, files in os.walk(destination):
            if os.path.basename(root) in ("cur", "new"):
                messages += len(files)
        ok = code == 0 and messages == expected
        if not ok:
            print("    mbsync: exit %d, %d of %d messages: %s"
                  % (code, messages, expected, tail(err)))
        return Run(seconds, cpu, rss, messages, ok)


# --- the cases ------------------------------------------------------------------------------


def message_set(name, data_dir, seed):
    """The set's directory, written again only when the generator or the seed changed."""
    generator = os.path.join(HERE, "link_mail.py")
    with open(generator, "rb") as f:
        stamp = hashlib.sha256(f.read() + str(seed).encode()).hexdigest()
    out = os.path.join(data_dir, name)
    stamp_file = os.path.join(out, "stamp")
    summary_file = os.path.join(out, "summary")
    if not (os.path.exists(stamp_file) and open(stamp_file).read() == stamp):
        print("writing the message set %s into %s" % (name, out), flush=True)
        os.makedirs(out, exist_ok=True)
        line = subprocess.run([sys.executable, generator, name, out, "--seed", str(seed)],
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        with open(summary_file, "w") as f:
            f.write(line)
        with open(stamp_file, "w") as f:
            f.write(stamp)
    summary = open(summary_file).read()
    # "SET: N folders, M messages, B bytes"
    parts = summary.split(":")[1].split(",")
    messages = int(parts[1].split()[0])
    size = int(parts[2].split()[0])
    return out, messages, size, summary


class Servers:
    """The local ActiveSync server and Dovecot serving one message set."""

    def __init__(self, build, directory, work):
        server = os.path.join(build, "localserver", "quillmere-localserver")
        self.local, url = start([server, "--mail-dir", os.path.join(directory, "account"),
                                 "--user", USER, "--password", PASSWORD, "--preload"])
        self.local_port = int(url.rsplit(":", 1)[1].split("/")[0])
        env = dict(os.environ, TMPDIR=work)
        self.imap, line = start(["bash", os.path.join(HERE, "imap_baseline.sh"), "--serve",
                                 os.path.join(directory, "eml")], stop=close_input,
                                stdin=subprocess.PIPE, env=env)
        self.imap_port = int(line.split()[1])

    def stop(self):
        for process, stop in list(children):
            if process in (self.local, self.imap):
                children.remove((process, stop))
                stop(process)
                process.wait()


def median(values):
    return statistics.median(values) if values else float("nan")


def figures(label, runs, attribute, unit, digits=2):
    values = [getattr(r, attribute) for r in runs]
    return "%-16s %s: %s   median %.*f %s" % (
        label, {"seconds": "wall", "cpu": "user+sys", "rss_mb": "peak RSS"}[attribute],
        " ".join("%.*f" % (digits, v) for v in values), digits, median(values), unit)


def ratio_line(what, q, m, target=None, against="mbsync"):
    ratio = q / m if m > 0 else float("inf")
    if target is None:
        return "  ratio quillmere/%s %s: %.2f (for reference)" % (against, what, ratio)
    verdict = "meets" if ratio <= target else "misses"
    return "  ratio quillmere/%s %s: %.2f (target <= %.1f: %s)" % (against, what, ratio, target,
                                                                     verdict)


def pairs(sides, expected, count, proxies):
    """count pairs, the sides alternating (quillmere mbsync quillmere mbsync ...)."""
    results = {side.name: [] for side in sides}
    for _ in range(count):
        for side in sides:
            run = side.run(proxies[side.link].port, expected)
            run.connections, down = proxies[side.link].since_last()
            run.down_mb = down / 1e6
            results[side.name].append(run)
    return results


def print_runs(results, show_cpu=False, show_rss=False):
    for name, runs in results.items():
        print("  " + figures(name, runs, "seconds", "s"))
        if show_cpu:
            print("  " + figures(name, runs, "cpu", "s"))
        if show_rss:
            print("  " + figures(name, runs, "rss_mb", "MB", 1))
        bad = sum(1 for r in runs if not r.ok)
        print("  %-16s connections per run %s, MB to the client per run %s%s" % (
            name, "/".join(str(r.connections) for r in runs),
            "/".join("%.1f" % r.down_mb for r in runs),
            ", %d run(s) incomplete" % bad if bad else ""))


def run_case(title, build, proxy_binary, directory, expected, rtts, count, work, handshake,
             quillmere_binary, show_cpu=False, large=False, reference=False):
    servers = Servers(build, directory, work)
    quillmere = Quillmere(quillmere_binary, servers.local_port, work)
    mbsync = Mbsync(work)
    unsynced = Mbsync(work, fsync=False)
    if large:
        sides = (quillmere, mbsync)
    else:
        sides = (quillmere, unsynced, mbsync) if reference else (quillmere, unsynced)
    # Untimed: the servers read their messages into memory and indexes.
    quillmere.run(servers.local_port, expected)
    unsynced.run(servers.imap_port, expected)
    summary = []
    for rtt in rtts:
        print("%s, round trip %g ms through the delay proxy%s" % (
            title, rtt, " (with handshakes)" if handshake else ""), flush=True)
        proxies = {"activesync": Proxy(proxy_binary, servers.local_port, rtt, work, "q",
                                       handshake),
                   "imap": Proxy(proxy_binary, servers.imap_port, rtt, work, "m", handshake)}
        baseline = []
        if large:
            # Quillmere's own baseline: the same process downloading only the empty folder.
            for _ in range(3):
                baseline.append(quillmere.run(proxies["activesync"].port, 0, folder="Empty"))
                proxies["activesync"].since_last()
        results = pairs(sides, expected, count, proxies)
        print_runs(results, show_cpu=show_cpu, show_rss=large)
        q = results["quillmere"]
        # The targets of cases 1 and 2 are against mbsync with FSync no (as the figures that set
        # them were measured); case 3 is against mbsync with FSync yes. The other side, when
        # run, is printed for reference.
        targeted, other = ("mbsync", "mbsync-no-fsync") if large else ("mbsync-no-fsync", "mbsync")
        m = results[targeted]
        lines = []
        if large:
            target = 1.1
        elif show_cpu:
            target = 1.0
        else:
            target = 1.2 if rtt >= 200 else 1.1
        lines.append(ratio_line("wall", median([r.seconds for r in q]),
                                median([r.seconds for r in m]), target, against=targeted))
        if show_cpu:
            lines.append(ratio_line("CPU", median([r.cpu for r in q]), median([r.cpu for r in m]),
                                    2.0, against=targeted))
        if other in results:
            n = results[other]
            lines.append(ratio_line("wall", median([r.seconds for r in q]),
                                    median([r.seconds for r in n]), against=other))
            if show_cpu:
                lines.append(ratio_line("CPU", median([r.cpu for r in q]),
                                        median([r.cpu for r in n]), against=other))
        if large:
            base = median([r.rss_mb for r in baseline])
            peak = median([r.rss_mb for r in q])
            lines.append("  quillmere peak RSS %.1f MB, its baseline (only the empty folder) "
                         "%.1f MB: %.1f MB above it (target <= 64: %s); mbsync peak RSS %.1f MB"
                         % (peak, base, peak - base, "meets" if peak - base <= 64 else "misses",
                            median([r.rss_mb for r in m])))
        for line in lines:
            print(line)
        summary += ["%s, %g ms:" % (title, rtt)] + lines
        for p in proxies.values():
            p.stop()
    servers.stop()
    return summary


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--data")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--seed", type=int, default=25)
    parser.add_argument("--handshake", action="store_true")
    parser.add_argument("--cases", default="mix,folders,large")
    parser.add_argument("--no-reference", dest="reference", action="store_false")
    args = parser.parse_args()
    count = 1 if args.quick else args.pairs
    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data or os.path.join(build, "link-mail"))
    quillmere_binary = os.path.join(build, "cli", "quillmere-backup")
    proxy_binary = os.path.join(build, "bench", "quillmere-delay-proxy")
    for binary in (quillmere_binary, proxy_binary,
                   os.path.join(build, "localserver", "quillmere-localserver")):
        if not os.access(binary, os.X_OK):
            raise SystemExit("link bench: %s is missing (build it first)" % binary)
    for tool in ("mbsync", "dovecot"):
        if not shutil.which(tool):
            raise SystemExit("link bench: %s is missing (scripts/setup)" % tool)

    work = tempfile.mkdtemp(prefix="quillmere-link-")
    # Dovecot's login and authentication processes run as other users: they must reach the
    # password file in imap_baseline.sh's directory inside this one.
    os.chmod(work, 0o755)
    atexit.register(shutil.rmtree, work, True)
    atexit.register(stop_children)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    mbsync_version = subprocess.run(["mbsync", "--version"], stdout=subprocess.PIPE,
                                    text=True).stdout.strip()
    dovecot_version = subprocess.run(["dovecot", "--version"], stdout=subprocess.PIPE,
                                     text=True).stdout.strip()
    print("quillmere-backup of %s: default settings (2 requests at once; each batch it "
          "commits is fsynced: mailbox, journal, state), plain HTTP to the local server.\n"
          "mbsync (%s) with FSync no in cases 1 and 2 (nothing fsynced) and FSync yes in case 3 "
          "(every message file and its state fsynced), plain IMAP to Dovecot %s.%s\n"
          "Each run starts from an empty destination and a fresh state; pairs alternate the "
          "sides; %d pair(s) per case; wall seconds of the whole process, CPU and peak RSS "
          "from wait4()." % (build, mbsync_version, dovecot_version,
                             "\nFor reference in cases 1 and 2, also mbsync with FSync yes."
                             if args.reference else "",
                             count))
    cases = args.cases.split(",")
    rtts = {"mix": [200, 50], "folders": [0], "large": [0]}
    link_check(proxy_binary, work, sorted({r for c in cases for r in rtts[c]}))

    summary = []
    for case in cases:
        directory, messages, size, line = message_set(case, data, args.seed)
        print()
        print("== " + line)
        title = {"mix": "1. the mix (%d messages, %.1f MB)" % (messages, size / 1e6),
                 "folders": "2. 40 folders x 50 messages (%.1f MB)" % (size / 1e6),
                 "large": "3. one message of %.0f MB" % (size / 1e6)}[case]
        summary += run_case(title, build, proxy_binary, directory, messages, rtts[case], count,
                            work, args.handshake, quillmere_binary,
                            show_cpu=case == "folders", large=case == "large",
                            reference=args.reference and case != "large")
    print()
    print("== summary")
    for line in summary:
        print(line)


if __name__ == "__main__":
    main()
