#!/usr/bin/env python3
"""The admin shell's supervision beside PM2, a bare supervisor and cat: restart latency,
output-log throughput, idle CPU and memory; and its frame beside PM2 with Chromium in app mode.
Run it through peer-bench.sh, which installs PM2, gives it a home of its own, and runs this
script in a private network namespace under a virtual display and a session
bus; the README beside this file says what each figure measures.

The shell is a black box here: the real qyn-admin from a copy of the build's output folder, in
which the bundled runtime `node` is replaced by a tiny child (or, for the Node.js child, the
server script by the child's script), with a private HOME and XDG folders. The children take
their times on CLOCK_MONOTONIC, the clock of time.monotonic_ns(), and write them into their own
output, so neither peer's logging delay counts where a time is not meant to include it.
"""
import argparse
import contextlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import procfs  # noqa: E402  (found through the line above)

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

FULL = {
    "warm_up_rounds": 1,
    "restart_rounds": 5,
    "restarts": {"c": 40, "c-at-once": 40, "node": 15},
    "throughput_rounds": 5,
    "throughput_bytes": 200_000_000,
    "idle_rounds": 3,
    # (label, seconds after the idle server's line, length): "steady" is the figure.
    "idle_windows": {
        "shell": [["handover", 5, 50], ["steady", 65, 60]],
        "pm2": [["steady", 5, 60]],
    },
    "frame_rounds": 5,
    "frame_settle_s": 8,
}
QUICK = {
    "warm_up_rounds": 0,
    "restart_rounds": 1,
    "restarts": {"c": 5, "c-at-once": 5, "node": 3},
    "throughput_rounds": 1,
    "throughput_bytes": 12_000_000,  # past the shell's 5 MiB rotation twice
    "idle_rounds": 1,
    "idle_windows": {
        "shell": [["handover", 2, 5], ["steady", 65, 5]],
        "pm2": [["steady", 2, 5]],
    },
    "frame_rounds": 1,
    "frame_settle_s": 4,
}
LINE_SIZES = (100, 1024)
# How long each restart child runs: the 50 ms child, and the one that exits at once.
RESTART_PAUSE_MS = {"c": 50, "c-at-once": 0, "node": 50}
ROTATED_LOGS = 5  # the shell keeps server-output.log.1 (newest) to .5
START_TIMEOUT_S = 90  # a shell on a busy machine: WebKit's processes, the page, then connect
STALL_S = 3  # no new byte in the log for this long after the child is done: the end is lost
# Each peer's main code, as a test of a mapped file's path (for outside_mappers).
SHARED_CODE = {
    "webkit": lambda path: "/libwebkit2gtk-4.1.so" in path,  # the shell's web processes
    "node": lambda path: path.endswith("/node"),  # PM2's daemon and a Node.js child
}
MAIN_CODE = {"shell": "webkit", "pm2": "node"}


class BenchError(Exception):
    pass


def log(message):
    print(f"peer-bench: {message}", file=sys.stderr, flush=True)


def now_ns():
    return time.monotonic_ns()


def until(what, probe, timeout_s, every_s=0.05):
    deadline = time.monotonic() + timeout_s
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise BenchError(f"gave up waiting for {what} after {timeout_s:.0f} s")
        time.sleep(every_s)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def read_text(path):
    return read_bytes(path).decode("utf-8", "replace")


# ---- processes ------------------------------------------------------------------------------

def end_started_processes():
    """Kills what is left of a peer and reaps it, so the next run starts from nothing."""
    left = procfs.end_started_processes()
    if left:
        raise BenchError(f"processes {left} would not end")


def require_nothing_running():
    """Each run starts from nothing, so that what it counts is its peer's alone."""
    left = [f"{pid} {procfs.process_name(pid)}" for pid in procfs.started_pids()]
    if left:
        raise BenchError(f"processes of an earlier run are still there: {', '.join(left)}")


def cpu_ticks(pids, table):
    return {pid: table[pid][1] for pid in pids if pid in table}


# ---- the peers ------------------------------------------------------------------------------

def c_child(peer_dir, child):
    """The binary of a C child: "restart-c" (also "restart-c-at-once"), "writer" or "idle"."""
    return os.path.join(peer_dir,
                        f"qyn-peer-{child.removesuffix('-at-once').removesuffix('-c')}-child")


class Shell:
    """The real admin shell from a copy of the output folder with the child as its server."""

    def __init__(self, out_dir, peer_dir, work, identifier):
        self.out_dir = out_dir
        self.peer_dir = peer_dir
        self.work = work
        self.identifier = identifier
        self.folders = {}

    def folder(self, child):
        """A copy of the output folder whose server is the child: `node` is replaced by a C
        child; for the Node.js child the runtime stays and the server script is replaced."""
        if child in self.folders:
            return self.folders[child]
        folder = os.path.join(self.work, f"shell-{child}")
        shutil.copytree(self.out_dir, folder,
                        ignore=shutil.ignore_patterns("node", "qyn-client", "qyn-tv"))
        if child == "restart-node":
            shutil.copy2(os.path.join(self.out_dir, "node"), os.path.join(folder, "node"))
            script = os.path.join(folder, "server", "dist", "src", "main.js")
            os.makedirs(os.path.dirname(script), exist_ok=True)
            shutil.copy2(os.path.join(self.peer_dir, "qyn-peer-restart-child.js"), script)
        else:
            shutil.copy2(c_child(self.peer_dir, child), os.path.join(folder, "node"))
        self.folders[child] = folder
        return folder

    @contextlib.contextmanager
    def run(self, child, child_env, run_dir):
        home = os.path.join(run_dir, "home")
        xdg = {name: os.path.join(run_dir, name.lower())
               for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                            "XDG_STATE_HOME", "XDG_RUNTIME_DIR")}
        for path in (home, *xdg.values()):
            os.makedirs(path, mode=0o700)
        require_nothing_running()
        env = dict(os.environ, HOME=home, **xdg, **child_env)
        log_path = os.path.join(xdg["XDG_DATA_HOME"], self.identifier, "logs",
                                "server-output.log")
        # The shell echoes every line it logs to its standard output; a desktop launcher gives
        # it nowhere to go either.
        with open(os.path.join(run_dir, "shell-stderr.txt"), "wb") as stderr:
            proc = subprocess.Popen([os.path.join(self.folder(child), "qyn-admin")], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=stderr)
        try:
            yield {"log": log_path, "root": proc.pid,
                   "logs": [f"{log_path}.{n}" for n in range(ROTATED_LOGS, 0, -1)] + [log_path]}
        except BenchError as error:
            raise BenchError(f"{error}; the shell's standard error: "
                             f"{read_text(stderr.name)[-2000:]!r}") from None
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            end_started_processes()


class Pm2:
    """PM2 with a home of its own; its daemon starts with each run and is killed after it."""

    def __init__(self, pm2, node, peer_dir):
        self.pm2 = pm2
        self.node = node
        self.peer_dir = peer_dir
        self.home = os.environ["PM2_HOME"]

    def cli(self, *args, check=True):
        result = subprocess.run([self.pm2, *args], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=120)
        if check and result.returncode != 0:
            raise BenchError(f"pm2 {' '.join(args)} failed: {result.stderr[-2000:]}")
        return result

    def daemon_pid(self):
        text = read_text(os.path.join(self.home, "pm2.pid")).strip()
        return int(text) if text.isdigit() else None

    @contextlib.contextmanager
    def run(self, child, child_env, run_dir, autorestart):
        out_log = os.path.join(run_dir, "pm2-out.log")
        app = {
            "name": "peer",
            "cwd": run_dir,
            "out_file": out_log,
            "error_file": os.path.join(run_dir, "pm2-err.log"),
            "merge_logs": True,
            "autorestart": autorestart,
            "restart_delay": 0,
            # PM2 stops an app that ends within min_uptime more than max_restarts times; the
            # restart child ends on purpose every 50 ms, and the shell has no such limit.
            "min_uptime": 0,
            "max_restarts": 1_000_000,
            "stop_exit_codes": [0],
            "env": child_env,
        }
        if child == "restart-node":
            # The same runtime and switches as the shell's bundled launch.
            app.update(script=os.path.join(self.peer_dir, "qyn-peer-restart-child.js"),
                       interpreter=self.node,
                       node_args=["--conditions=qyn-dist", "--enable-source-maps"])
        else:
            app.update(script=c_child(self.peer_dir, child), interpreter="none")
        require_nothing_running()
        ecosystem = os.path.join(run_dir, "ecosystem.json")
        with open(ecosystem, "w") as f:
            json.dump({"apps": [app]}, f)
        try:
            self.cli("start", ecosystem)
            root = self.daemon_pid()
            if root is None:
                raise BenchError("PM2 started no daemon")
            yield {"log": out_log, "root": root, "logs": [out_log]}
        finally:
            self.cli("kill", check=False)
            end_started_processes()


class Direct:
    """The bare supervisor (children/direct_supervisor.c) writing the child's output to a file:
    what a restart costs on this machine with this child, the floor for any supervisor."""

    def __init__(self, node, peer_dir):
        self.node = node
        self.peer_dir = peer_dir

    @contextlib.contextmanager
    def run(self, child, child_env, run_dir, autorestart):
        if child == "restart-node":
            # The same runtime and switches as the shell's bundled launch.
            command = [self.node, "--conditions=qyn-dist", "--enable-source-maps",
                       os.path.join(self.peer_dir, "qyn-peer-restart-child.js")]
        else:
            command = [c_child(self.peer_dir, child)]
        require_nothing_running()
        out_log = os.path.join(run_dir, "direct-output")
        with open(out_log, "wb") as out:
            proc = subprocess.Popen([os.path.join(self.peer_dir, "qyn-peer-direct"), *command],
                                    env=dict(os.environ, **child_env), cwd=run_dir,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
        try:
            yield {"log": out_log, "root": proc.pid, "logs": [out_log]}
        finally:
            proc.kill()
            proc.wait()
            end_started_processes()


@contextlib.contextmanager
def run_cat(peer_dir, child_env, run_dir):
    """cat writing the writer child's bytes to a file: the floor for any logging peer."""
    require_nothing_running()
    out_path = os.path.join(run_dir, "cat-output")
    env = dict(os.environ, **child_env)
    with open(out_path, "wb") as out:
        writer = subprocess.Popen([c_child(peer_dir, "writer")], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        cat = subprocess.Popen(["cat"], stdin=writer.stdout, stdout=out)
        writer.stdout.close()
    try:
        yield {"log": out_path, "root": cat.pid, "logs": [out_path]}
    finally:
        for proc in (writer, cat):
            proc.kill()
            proc.wait()


# ---- restart latency ------------------------------------------------------------------------

def restart_samples(text):
    """Latencies in ms from the "start <ns> after-exit <ns> run <n>" lines, and how many runs
    were seen; a restart whose first line is missing is simply absent."""
    latencies, runs = [], set()
    for line in text.splitlines():
        words = line.split()
        if len(words) == 6 and words[0] == "start" and words[2] == "after-exit":
            runs.add(int(words[5]))
            if int(words[3]) >= 0:
                latencies.append((int(words[1]) - int(words[3])) / 1e6)
    return latencies, runs


def measure_restarts(peer_name, peer, child, restarts, run_dir):
    state = os.path.join(run_dir, "restart-state")
    env = {"QYN_PEER_STATE": state, "QYN_PEER_RESTARTS": str(restarts),
           "QYN_PEER_PAUSE_MS": str(RESTART_PAUSE_MS[child.removeprefix("restart-")])}
    if peer_name == "shell":
        runner = peer.run(child, env, run_dir)
    else:
        runner = peer.run(child, env, run_dir, autorestart=True)
    with runner as running:
        # Done once the last child's first line is in the log, or once that child has ended
        # (a peer may lose lines); its own exit with 0 is not waited for.
        def last_child_seen():
            if restarts in restart_samples(read_text(running["log"]))[1]:
                return True
            recorded = read_text(state).split()
            return bool(recorded) and int(recorded[0]) > restarts

        until(f"{restarts} restarts under {peer_name}", last_child_seen,
              START_TIMEOUT_S + restarts * 5, 0.1)
        latencies, runs = restart_samples(read_text(running["log"]))
    return {"latencies_ms": latencies, "first_lines_missing": restarts + 1 - len(runs)}


# ---- output-log throughput ------------------------------------------------------------------

def expected_line(number, size):
    return b"%010d " % number + b"x" * (size - 12) + b"\n"


def stamps(path):
    found = {}
    for line in read_text(path).splitlines():
        words = line.split()
        if len(words) == 4:
            found[words[0]] = {"at": int(words[1]), "error": int(words[3])}
    return found


def wait_for_last_line(files, last_line):
    """Polls the ends of the log files (the shell may rotate right after the last line) until
    the last line is there, or nothing has grown for STALL_S. Returns (found, when)."""
    sizes, changed_at = None, now_ns()
    while True:
        current = []
        for path in files:
            try:
                current.append(os.stat(path).st_size)
            except OSError:
                current.append(-1)
        polled_at = now_ns()
        if current != sizes:
            sizes, changed_at = current, polled_at
            for path, size in zip(files, current):
                if size >= len(last_line):
                    with open(path, "rb") as f:
                        f.seek(size - len(last_line))
                        if f.read() == last_line:
                            return True, polled_at
        elif polled_at - changed_at > STALL_S * 1e9:
            return False, changed_at
        time.sleep(0.001)


def check_sequence(paths, size, count):
    """Reads what the peer kept, oldest file first, and checks the numbered lines.

    Lines that are not the child's (the shell's banners) are skipped. The numbers before the
    first kept line are what the shell's rotation drops by design; any other number not seen
    is lost. A number seen twice is duplicated, one seen after a higher one reordered."""
    seen = bytearray(count)
    first = highest = None
    kept = duplicated = reordered = torn = 0
    for path in paths:
        try:
            f = open(path, "rb")
        except OSError:
            continue
        with f:
            rest = b""
            while chunk := f.read(1 << 22):
                lines = (rest + chunk).split(b"\n")
                rest = lines.pop()
                for line in lines:
                    if line.startswith(b"--- ") and line.endswith(b" ---"):
                        continue
                    if (len(line) != size - 1 or line[10:11] != b" " or not line[:10].isdigit()
                            or line[-1:] != b"x" or int(line[:10]) >= count):
                        torn += 1
                        continue
                    number = int(line[:10])
                    kept += 1
                    if seen[number]:
                        duplicated += 1
                        continue
                    seen[number] = 1
                    if first is None:
                        first = highest = number
                    elif number < highest:
                        reordered += 1
                    else:
                        highest = number
            if rest:
                torn += 1
    if first is None:
        return {"kept_lines": 0, "first_kept": None, "lost_inside": 0, "lost_at_end": count,
                "duplicated": 0, "reordered": 0, "torn": torn}
    return {"kept_lines": kept, "first_kept": first,
            "lost_inside": seen[first:highest + 1].count(0), "lost_at_end": count - 1 - highest,
            "duplicated": duplicated, "reordered": reordered, "torn": torn}


def measure_throughput(peer_name, peer, size, total_bytes, run_dir, peer_dir):
    count = total_bytes // size
    stamp_path = os.path.join(run_dir, "writer-stamps")
    env = {"QYN_PEER_LINES": str(count), "QYN_PEER_LINE_BYTES": str(size),
           "QYN_PEER_STAMPS": stamp_path}
    if peer_name == "shell":
        runner = peer.run("writer", env, run_dir)
    elif peer_name == "pm2":
        runner = peer.run("writer", env, run_dir, autorestart=False)
    else:
        runner = run_cat(peer_dir, env, run_dir)
    with runner as running:
        until(f"the writer under {peer_name} to finish", lambda: "done" in stamps(stamp_path),
              START_TIMEOUT_S + total_bytes / 5e6, 0.005)
        # The last two files are enough: a rotation can follow the last line at once.
        found, landed_at = wait_for_last_line(running["logs"][-2:],
                                              expected_line(count - 1, size))
        child = stamps(stamp_path)
        seconds = (landed_at - child["start"]["at"]) / 1e9
        result = check_sequence(running["logs"], size, count)
        # Lines the shell rotated away did land; an end the peer lost did not.
        landed_mb = (count - result["lost_at_end"]) * size / 1e6
        result.update(mb_per_s=landed_mb / seconds, seconds=seconds, last_line_landed=found,
                      writer_error=child["done"]["error"])
    return result


# ---- idle -----------------------------------------------------------------------------------

def cpu_window(tree, length_s, child):
    """CPU-seconds per minute that the processes of tree() spend over length_s, in all and by
    process name. Processes that come and go inside the window are counted in their parent
    once it has reaped them."""
    before = cpu_ticks(tree(), procfs.process_table())
    started_at = time.monotonic()
    time.sleep(length_s)
    table = procfs.process_table()
    seconds = time.monotonic() - started_at
    after_pids = tree()
    after = cpu_ticks(after_pids, table)
    per_minute = lambda ticks: round(ticks / CLOCK_TICKS * 60 / seconds, 3)
    spent = {pid: value - before.get(pid, 0) for pid, value in after.items()}
    by_process = {}
    for pid, ticks in spent.items():
        name = procfs.process_name(pid) or "?"
        by_process[name] = by_process.get(name, 0) + ticks
    return {"cpu_s_per_min": per_minute(sum(spent.values())),
            "child_cpu_s_per_min": per_minute(spent.get(child, 0)),
            "by_process": {name: per_minute(ticks) for name, ticks in by_process.items()},
            "process_set_changed": sorted(set(after_pids) ^ set(before))}


def measure_idle(peer_name, peer, run_dir, windows):
    if peer_name == "shell":
        runner = peer.run("idle", {}, run_dir)
    else:
        runner = peer.run("idle", {}, run_dir, autorestart=True)
    with runner as running:
        def idle_pid():
            for line in read_text(running["log"]).splitlines():
                words = line.split()
                if len(words) == 4 and words[0] == "idle" and words[2] == "pid":
                    return int(words[3])
            return None

        child = until(f"the idle server under {peer_name}", idle_pid, START_TIMEOUT_S, 0.1)
        origin = time.monotonic()
        # The shell's processes are everything this bench started (it is their subreaper, so
        # a helper that leaves the shell's tree still counts); PM2's are its daemon's tree.
        tree = procfs.started_pids if peer_name == "shell" else \
            (lambda: procfs.descendants(running["root"]))
        sample = {"windows": {}}
        for label, offset_s, length_s in windows:
            time.sleep(max(0.0, origin + offset_s - time.monotonic()))
            sample["windows"][label] = cpu_window(tree, length_s, child)
        pids = tree()
        memory = {pid: procfs.memory_kib(pid) for pid in pids}
        pss = {pid: found["pss"] / 1024 for pid, found in memory.items()}
        by_process = {}
        for pid, mib in pss.items():
            name = procfs.process_name(pid) or "?"
            by_process[name] = by_process.get(name, 0) + mib
        sample.update(pss_mib=sum(pss.values()), child_pss_mib=pss.get(child, 0),
                      anonymous_mib=sum(found["anonymous"] for found in memory.values()) / 1024,
                      pss_by_process={name: round(mib, 1) for name, mib in by_process.items()},
                      outside_mappers=procfs.outside_mappers(set(pids) | {os.getpid()},
                                                             SHARED_CODE))
        return sample


# ---- the frame: what a shop feels ----------------------------------------------------------

CHROMIUM = "/usr/bin/chromium"
# Only to keep Chromium from reaching the network, asking first-run questions or starting a
# sandbox that needs privileges; the same as the start-up bench's.
CHROMIUM_SWITCHES = ["--no-sandbox", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1100,800"]
SHOP = "http://127.0.0.1:4200"
SIGN_IN_PATH = "/admin/login"
TV_PATH = "/tv"
# The frame's peers: the shell as it decides by itself (software drawing on a machine without
# a GPU), the shell told to draw with the GPU, and PM2 with Chromium in app mode.
FRAME_PEERS = ["shell", "shell-gpu", "chromium"]
# Libraries worth naming in the profile when they are mapped at all.
NOTABLE_LIBRARIES = ("libLLVM", "libflite", "swrast_dri", "libgallium", "libEGL_mesa",
                     "libwebkit2gtk", "libjavascriptcoregtk", "chromium")


def painted_pages(text):
    """The pages' reports of their first paint in a server's output, by path: the wall-clock
    moments of the page's request and of its paint, and the time between, in seconds."""
    found = {}
    for line in text.splitlines():
        if not line.startswith("painted "):
            continue
        fields = dict(field.partition("=")[::2] for field in line[8:].split("&"))
        try:
            origin, paint = float(fields["origin"]), float(fields["paint"])
            request = float(fields["request"])
        except (KeyError, ValueError):
            continue
        found.setdefault(fields.get("path"), {
            "requested_at": (origin + request) / 1000 if request >= 0 else None,
            "painted_at": (origin + paint) / 1000,
            "request_to_paint_s": (paint - request) / 1000 if request >= 0 else None})
    return found


def tree_memory(pids):
    """Pss and anonymous memory of the processes, in all and by process name, in MiB."""
    memory = {pid: procfs.memory_kib(pid) for pid in pids}
    by_process = {}
    for pid, found in memory.items():
        name = procfs.process_name(pid) or "?"
        entry = by_process.setdefault(name, {"pss": 0.0, "anonymous": 0.0})
        entry["pss"] += found["pss"] / 1024
        entry["anonymous"] += found["anonymous"] / 1024
    return {"pss_mib": sum(found["pss"] for found in memory.values()) / 1024,
            "anonymous_mib": sum(found["anonymous"] for found in memory.values()) / 1024,
            "by_process": {name: {key: round(mib, 1) for key, mib in entry.items()}
                           for name, entry in by_process.items()}}


def memory_profile(pids, top=10):
    """Where each process's memory goes: its largest mappings by Pss, and which of the notable
    libraries it maps."""
    profile = {}
    for pid in pids:
        mappings = procfs.mappings_kib(pid)
        name = f"{procfs.process_name(pid) or '?'} {pid}"
        largest = sorted(mappings.items(), key=lambda item: -item[1]["pss"])[:top]
        profile[name] = {
            "largest_by_pss_kib": {path: values for path, values in largest},
            "notable_libraries_pss_kib": {
                library: sum(values["pss"] for path, values in mappings.items()
                             if library in os.path.basename(path))
                for library in NOTABLE_LIBRARIES
                if any(library in os.path.basename(path) for path in mappings)}}
    return profile


def shop_answers():
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"{SHOP}/api/health", timeout=1) as answer:
            return answer.status == 200
    except OSError:
        return False


def open_chromium_window(path, profile):
    """Chromium in app mode on a page of the shop; a second call with the same profile hands
    the page to the running browser, which opens it in a second window."""
    return subprocess.Popen([CHROMIUM, f"--app={SHOP}{path}", f"--user-data-dir={profile}",
                             *CHROMIUM_SWITCHES],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def measure_frame(peer_name, peers, run_dir, settle_s, with_profile):
    """Launch -> the sign-in page painted, the tree's memory with it showing, then the same
    once a second window shows the TV page."""
    open_tv = os.path.join(run_dir, "open-tv")
    env = {"QYN_PEER_OPEN_TV": open_tv}
    if peer_name == "shell-gpu":
        env["QYN_DRAWING"] = "gpu"
    launched_at, launched_ns = time.time(), now_ns()
    if peer_name == "chromium":
        runner = peers["pm2"].run("idle", env, run_dir, autorestart=True)
    else:
        runner = peers["shell"].run("idle", env, run_dir)
    with runner as running:
        if peer_name == "chromium":
            # As a shop starts it by hand or from a script: the server, its health, the window.
            until("the shop server under PM2", shop_answers, START_TIMEOUT_S, 0.02)
            open_chromium_window(SIGN_IN_PATH, os.path.join(run_dir, "chromium-profile"))

        def painted(path):
            return lambda: painted_pages(read_text(running["log"])).get(path)

        sign_in = until(f"the sign-in page painted under {peer_name}", painted(SIGN_IN_PATH),
                        START_TIMEOUT_S, 0.02)
        server_started_ns = next(int(line.split()[1]) for line in read_text(running["log"])
                                 .splitlines() if line.startswith("idle "))
        time.sleep(settle_s)
        pids = procfs.started_pids()
        sample = {"launch_to_painted_s": sign_in["painted_at"] - launched_at,
                  # Where the time goes: until the server runs, and from there to the paint.
                  "launch_to_server_s": (server_started_ns - launched_ns) / 1e9,
                  "launch_to_request_s": sign_in["requested_at"] - launched_at
                  if sign_in["requested_at"] else None,
                  "request_to_paint_s": sign_in["request_to_paint_s"],
                  "sign_in": tree_memory(pids),
                  "outside_mappers": procfs.outside_mappers(set(pids) | {os.getpid()},
                                                            FRAME_SHARED_CODE)}
        if with_profile:
            sample["sign_in_profile"] = memory_profile(pids)

        second_window_at = time.time()
        if peer_name == "chromium":
            open_chromium_window(TV_PATH, os.path.join(run_dir, "chromium-profile"))
        else:
            with open(open_tv, "w"):
                pass  # the sign-in page asks for the file, and opens the TV window
        tv = until(f"the TV page painted under {peer_name}", painted(TV_PATH),
                   START_TIMEOUT_S, 0.02)
        time.sleep(settle_s)
        pids = procfs.started_pids()
        sample.update(second_window_to_painted_s=tv["painted_at"] - second_window_at,
                      tv_request_to_paint_s=tv["request_to_paint_s"], with_tv=tree_memory(pids))
        if with_profile:
            sample["with_tv_profile"] = memory_profile(pids)
        for key in ("pss_mib", "anonymous_mib"):
            sample[f"tv_added_{key}"] = sample["with_tv"][key] - sample["sign_in"][key]
    return sample


FRAME_SHARED_CODE = {**SHARED_CODE,
                     "chromium": lambda path: path.endswith("/chromium/chromium")}
FRAME_FIGURES = ("launch_to_painted_s", "launch_to_server_s", "launch_to_request_s",
                 "request_to_paint_s",
                 "second_window_to_painted_s",
                 "tv_request_to_paint_s", "tv_added_pss_mib", "tv_added_anonymous_mib")
# Each aim: the figure, the shell's figure over Chromium's at most (or, without a peer, the
# shell's own at most).
FRAME_AIMS = {"launch_to_painted_s": ("ratio", 0.4), "anonymous_mib": ("ratio", 0.5),
              "tv_added_anonymous_mib": ("ratio", 0.3), "tv_added_pss_mib": ("ratio", 0.3),
              "request_to_paint_s": ("at_most", 0.2)}


def summarize_frame(runs_by_peer):
    frame = {}
    for peer, runs in runs_by_peer.items():
        found = {key: spread([run[key] for run in runs if run[key] is not None], 3)
                 for key in FRAME_FIGURES}
        for key in ("pss_mib", "anonymous_mib"):
            found[key] = spread([run["sign_in"][key] for run in runs], 1)
        found["by_process_median"] = {
            name: {key: statistics.median(run["sign_in"]["by_process"].get(name, {}).get(key, 0)
                                          for run in runs) for key in ("pss", "anonymous")}
            for name in sorted({name for run in runs for name in run["sign_in"]["by_process"]})}
        found["outside_mappers_max"] = {
            name: max(run["outside_mappers"][name] for run in runs) for name in FRAME_SHARED_CODE}
        frame[peer] = found
    for shell in ("shell", "shell-gpu"):
        ratios, aims = {}, {}
        for key, (kind, limit) in FRAME_AIMS.items():
            if kind == "ratio":
                value = ratio(frame[shell][key]["median"], frame["chromium"][key]["median"])
                # One ratio per round as well: the peers of a round ran side by side.
                ratios[key] = {"of_medians": value, "by_round": [
                    ratio(a[key] if key in a else a["sign_in"][key],
                          b[key] if key in b else b["sign_in"][key])
                    for a, b in zip(runs_by_peer[shell], runs_by_peer["chromium"])]}
            else:
                value = frame[shell][key]["median"]
            aims[key] = {"value": value, "aim": limit, "met": value is not None and value <= limit}
        frame[f"{shell}_over_chromium"] = ratios
        frame[f"{shell}_aims"] = aims
    return frame


def frame_table(frame):
    median_min_max = lambda s: f"{s['median']} [{s['min']}-{s['max']}] ({s['n']})" if s else "-"
    lines = ["", "the frame, median [min-max] (runs): shell = the shell's own drawing choice, "
             "shell-gpu = QYN_DRAWING=gpu, chromium = pm2 start + health + chromium --app"]
    row = "  {:<10} {:<22} {:<22} {:<22} {:<22} {:<22} {:<22} {:<22} {}"
    lines.append(row.format("peer", "launch->painted s", "launch->server s", "launch->request s",
                            "request->paint s", "anonymous MiB", "PSS MiB", "TV adds anon MiB",
                            "TV adds PSS MiB"))
    for peer in FRAME_PEERS:
        found = frame[peer]
        lines.append(row.format(peer, median_min_max(found["launch_to_painted_s"]),
                                median_min_max(found["launch_to_server_s"]),
                                median_min_max(found["launch_to_request_s"]),
                                median_min_max(found["request_to_paint_s"]),
                                median_min_max(found["anonymous_mib"]),
                                median_min_max(found["pss_mib"]),
                                median_min_max(found["tv_added_anonymous_mib"]),
                                median_min_max(found["tv_added_pss_mib"])))
    for shell in ("shell", "shell-gpu"):
        lines.append(f"  {shell}/chromium: " + ", ".join(
            f"{key} {entry['of_medians']} (rounds {entry['by_round']})"
            for key, entry in frame[f"{shell}_over_chromium"].items()))
        lines.append(f"  {shell} aims: " + ", ".join(
            f"{key} {entry['value']} (aim {entry['aim']}: {'met' if entry['met'] else 'missed'})"
            for key, entry in frame[f"{shell}_aims"].items()))
    for peer in FRAME_PEERS:
        lines.append(f"  {peer} by process with the sign-in page (PSS, anonymous MiB): "
                     + "; ".join(f"{name} {values['pss']:.1f}, {values['anonymous']:.1f}"
                                 for name, values in frame[peer]["by_process_median"].items()))
    lines.append("  other processes on the machine that map the same code, at most: " + "; ".join(
        f"beside {peer}: " + ", ".join(f"{name} {count}" for name, count in
                                       frame[peer]["outside_mappers_max"].items())
        for peer in FRAME_PEERS))
    return lines


# ---- summary --------------------------------------------------------------------------------

def spread(values, digits=2):
    if not values:
        return None
    ordered = sorted(values)
    at = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]
    return {"median": round(statistics.median(ordered), digits), "p10": round(at(0.1), digits),
            "p90": round(at(0.9), digits), "min": round(ordered[0], digits),
            "max": round(ordered[-1], digits), "n": len(ordered)}


def ratio(a, b):
    return round(a / b, 3) if a is not None and b else None


def summarize(samples):
    """Medians, spreads and ratios of the parts that ran."""
    summary = {}
    for child, peers in samples["restart"].items():
        entry = {}
        for peer, runs in peers.items():
            entry[peer] = spread([value for run in runs for value in run["latencies_ms"]])
            entry[peer]["round_medians"] = [round(statistics.median(run["latencies_ms"]), 2)
                                            for run in runs if run["latencies_ms"]]
            entry[peer]["first_lines_missing"] = sum(run["first_lines_missing"] for run in runs)
        entry["shell_over_pm2"] = ratio(entry["shell"]["median"], entry["pm2"]["median"])
        if "direct" in entry:
            entry["shell_minus_direct"] = round(
                entry["shell"]["median"] - entry["direct"]["median"], 2)
        summary.setdefault("restart_ms", {})[child] = entry
    for size, peers in samples["throughput"].items():
        entry, integrity = {}, {}
        for peer, runs in peers.items():
            entry[peer] = spread([run["mb_per_s"] for run in runs], 1)
            integrity[peer] = {
                "runs": len(runs),
                "runs_with_end_lost": sum(1 for run in runs if run["lost_at_end"] > 0),
                "lost_at_end_max": max(run["lost_at_end"] for run in runs),
                **{key: sum(run[key] for run in runs)
                   for key in ("lost_inside", "duplicated", "reordered", "torn")},
                "kept_lines_median": statistics.median(run["kept_lines"] for run in runs),
            }
        entry["shell_over_pm2"] = ratio(entry["shell"]["median"], entry["pm2"]["median"])
        entry["shell_over_cat"] = ratio(entry["shell"]["median"], entry["cat"]["median"])
        summary.setdefault("throughput_mb_s", {})[size] = entry
        summary.setdefault("integrity", {})[size] = integrity
    if samples["idle"]:
        idle = {}
        for peer, runs in samples["idle"].items():
            # Samples taken while no other process mapped the peer's main code: their Pss is
            # not lowered by someone else's program.
            alone = [run["pss_mib"] for run in runs
                     if run["outside_mappers"][MAIN_CODE[peer]] == 0]
            found = {"pss_mib": spread([run["pss_mib"] for run in runs], 1),
                     "pss_mib_alone": spread(alone, 1),
                     "anonymous_mib": spread([run["anonymous_mib"] for run in runs], 1),
                     "child_pss_mib": spread([run["child_pss_mib"] for run in runs], 2)}
            for label in runs[0]["windows"]:
                windows = [run["windows"][label] for run in runs]
                found[label] = {
                    key: spread([window[key] for window in windows], 3)
                    for key in ("cpu_s_per_min", "child_cpu_s_per_min")}
                found[label]["by_process_median"] = {
                    name: statistics.median(window["by_process"].get(name, 0)
                                            for window in windows)
                    for name in sorted({name for window in windows
                                        for name in window["by_process"]})}
            found["pss_by_process_median"] = {
                name: statistics.median(run["pss_by_process"].get(name, 0) for run in runs)
                for name in sorted({name for run in runs for name in run["pss_by_process"]})}
            found["outside_mappers_max"] = {
                name: max(run["outside_mappers"][name] for run in runs) for name in SHARED_CODE}
            idle[peer] = found
        idle["shell_over_pm2"] = {
            "cpu": ratio(idle["shell"]["steady"]["cpu_s_per_min"]["median"],
                         idle["pm2"]["steady"]["cpu_s_per_min"]["median"]),
            "pss": ratio(idle["shell"]["pss_mib"]["median"], idle["pm2"]["pss_mib"]["median"]),
            "anonymous": ratio(idle["shell"]["anonymous_mib"]["median"],
                               idle["pm2"]["anonymous_mib"]["median"])}
        if idle["shell"]["pss_mib_alone"] and idle["pm2"]["pss_mib_alone"]:
            idle["shell_over_pm2"]["pss_alone"] = ratio(idle["shell"]["pss_mib_alone"]["median"],
                                                        idle["pm2"]["pss_mib_alone"]["median"])
        summary["idle"] = idle
    if samples.get("frame"):
        summary["frame"] = summarize_frame(samples["frame"])
    return summary


def table(summary, meta):
    load = meta["load_average"]
    lines = [f"peer benchmark ({meta['mode']}): {meta['cpus']} CPUs, load average "
             f"{load['before'][0]} before, {load['after'][0]} after; network namespace: "
             f"{meta['network_namespace']}; PM2 {meta['pm2_version']}"]
    median_p10_p90 = lambda s: f"{s['median']} [{s['p10']}-{s['p90']}] ({s['n']})"
    median_min_max = lambda s: f"{s['median']} [{s['min']}-{s['max']}] ({s['n']})"
    if "restart_ms" in summary:
        lines += ["", "restart latency after exit 86, ms: a child's last moment -> the next "
                  "child's first moment, median [p10-p90] (restarts); direct: a bare "
                  "supervisor, the machine's floor"]
        row = "  {:<9} {:<30} {:<30} {:<30} {:<10} {}"
        lines.append(row.format("child", "shell", "PM2", "direct", "shell/PM2",
                                "shell-direct"))
        for child, entry in summary["restart_ms"].items():
            lines.append(row.format(child, median_p10_p90(entry["shell"]),
                                    median_p10_p90(entry["pm2"]),
                                    median_p10_p90(entry["direct"]), entry["shell_over_pm2"],
                                    entry["shell_minus_direct"]))
        for child, entry in summary["restart_ms"].items():
            for peer in ("shell", "pm2", "direct"):
                if entry[peer]["first_lines_missing"]:
                    lines.append(f"  {peer} lost the first line of "
                                 f"{entry[peer]['first_lines_missing']} {child} children "
                                 "(their restarts are not in the samples)")
    if "throughput_mb_s" in summary:
        lines += ["", "output-log throughput, MB/s: child start -> its last line in the log, "
                  "median [min-max] (runs)"]
        row = "  {:<7} {:<26} {:<26} {:<26} {:<10} {}"
        lines.append(row.format("line", "shell", "PM2", "cat", "shell/PM2", "shell/cat"))
        for size, entry in summary["throughput_mb_s"].items():
            lines.append(row.format(f"{size} B", median_min_max(entry["shell"]),
                                    median_min_max(entry["pm2"]), median_min_max(entry["cat"]),
                                    entry["shell_over_pm2"], entry["shell_over_cat"]))
        lines += ["", "what each keeps of the numbered lines, summed over the runs (the shell's "
                  "rotation drops the oldest by design)"]
        for size, peers in summary["integrity"].items():
            for peer, found in peers.items():
                lines.append(
                    f"  {size:>5} B {peer:<6} kept {found['kept_lines_median']:.0f} lines "
                    f"(median); end lost in {found['runs_with_end_lost']} of {found['runs']} "
                    f"runs (at most {found['lost_at_end_max']} lines); lost inside "
                    f"{found['lost_inside']}, duplicated {found['duplicated']}, reordered "
                    f"{found['reordered']}, torn {found['torn']}")
    if "idle" in summary:
        idle = summary["idle"]
        windows = meta["config"]["idle_windows"]
        steady = {peer: windows[peer][-1] for peer in windows}
        lines += ["", "idle with the idle server up, median [min-max] (runs); CPU over "
                  + ", ".join(f"{seconds} s from {offset} s after the server's line ({peer})"
                              for peer, (_, offset, seconds) in steady.items())]
        row = "  {:<6} {:<24} {:<24} {:<24} {:<24} {}"
        lines.append(row.format("peer", "CPU-s per minute", "PSS MiB", "PSS MiB, alone",
                                "anonymous MiB", "the child's part (CPU-s/min, PSS MiB)"))
        for peer in ("shell", "pm2"):
            found = idle[peer]
            lines.append(row.format(peer, median_min_max(found["steady"]["cpu_s_per_min"]),
                                    median_min_max(found["pss_mib"]),
                                    median_min_max(found["pss_mib_alone"])
                                    if found["pss_mib_alone"] else "-",
                                    median_min_max(found["anonymous_mib"]),
                                    f"{found['steady']['child_cpu_s_per_min']['median']}, "
                                    f"{found['child_pss_mib']['median']}"))
        ratios = idle["shell_over_pm2"]
        lines.append(f"  shell/PM2: CPU {ratios['cpu']}, PSS {ratios['pss']}, "
                     f"PSS alone {ratios.get('pss_alone', '-')}, anonymous {ratios['anonymous']}")
        if "handover" in idle["shell"]:
            _, offset, seconds = windows["shell"][0]
            lines.append(f"  shell through the handover and the first load of the server's page "
                         f"({seconds} s from {offset} s): "
                         f"{median_min_max(idle['shell']['handover']['cpu_s_per_min'])} "
                         "CPU-s per minute")
        for peer in ("shell", "pm2"):
            cpu = idle[peer]["steady"]["by_process_median"]
            lines.append(f"  {peer} by process (CPU-s/min, PSS MiB): " + "; ".join(
                f"{name} {cpu.get(name, 0)}, {mib:.1f}"
                for name, mib in idle[peer]["pss_by_process_median"].items()))
        lines.append("  \"alone\": the samples taken while no other process on the machine "
                     "mapped the peer's main code (WebKit for the shell, node for PM2), which "
                     "lowers Pss; anonymous: heap and stacks, which no other process changes")
        lines.append("  other processes on the machine that map the same code, at most: "
                     + "; ".join(
                         f"beside {peer}: " + ", ".join(
                             f"{name} {count}"
                             for name, count in idle[peer]["outside_mappers_max"].items())
                         for peer in ("shell", "pm2")))
    if "frame" in summary:
        lines += frame_table(summary["frame"])
    return "\n".join(lines)


# ---- main -----------------------------------------------------------------------------------

def rotated(peers, round_number):
    """The peers in an order that moves by one each round, so none always goes first."""
    shift = round_number % len(peers)
    return peers[shift:] + peers[:shift]


def identifier_of(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("QYN_IDENTIFIER:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "app.qyn.admin"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--pm2", required=True, help="the pm2 command")
    parser.add_argument("--pm2-version", default="?")
    parser.add_argument("--quick", action="store_true", help="few rounds, small sizes")
    parser.add_argument("--only", choices=("restart", "throughput", "idle", "frame"),
                        action="append",
                        help="run only these parts (repeatable)")
    parser.add_argument("--results-fd", type=int, default=1)
    parser.add_argument("--samples", help="write every sample here as JSON")
    parser.add_argument("--network-namespace", default="shared")
    args = parser.parse_args()

    config = QUICK if args.quick else FULL
    parts = args.only or ["restart", "throughput", "idle", "frame"]
    build_dir = os.path.abspath(args.build_dir)
    out_dir = os.path.join(build_dir, "out")
    peer_dir = os.path.join(build_dir, "bench", "peers")
    procfs.become_child_subreaper()
    meta = {"mode": "quick" if args.quick else "full", "cpus": os.cpu_count(),
            "network_namespace": args.network_namespace, "pm2_version": args.pm2_version,
            "config": config, "load_average": {"before": procfs.load_average()}}
    samples = {"restart": {}, "throughput": {}, "idle": {}}
    with tempfile.TemporaryDirectory(prefix="qyn-peer-bench-", ignore_cleanup_errors=True) as work:
        shell = Shell(out_dir, peer_dir, work, identifier_of(build_dir))
        pm2 = Pm2(args.pm2, os.path.join(out_dir, "node"), peer_dir)
        peers = {"shell": shell, "pm2": pm2,
                 "direct": Direct(os.path.join(out_dir, "node"), peer_dir)}
        counter = iter(range(1_000_000))

        def run_dir(label):
            path = os.path.join(work, f"{next(counter):04d}-{label}")
            os.makedirs(path)
            return path

        def finished(path):
            shutil.rmtree(path, ignore_errors=True)

        if "restart" in parts:
            for child in config["restarts"]:
                samples["restart"][child] = {"shell": [], "pm2": [], "direct": []}
            for round_number in range(-config["warm_up_rounds"], config["restart_rounds"]):
                for child, restarts in config["restarts"].items():
                    for name in rotated(["shell", "pm2", "direct"], round_number):
                        log(f"restart round {round_number}: {child} child under {name}")
                        path = run_dir(f"restart-{child}-{name}")
                        result = measure_restarts(name, peers[name], f"restart-{child}",
                                                  restarts, path)
                        finished(path)
                        if round_number >= 0:
                            samples["restart"][child][name].append(result)
            meta["load_average"]["after_restart"] = procfs.load_average()
        if "throughput" in parts:
            for size in LINE_SIZES:
                samples["throughput"][size] = {"shell": [], "pm2": [], "cat": []}
            for round_number in range(-config["warm_up_rounds"], config["throughput_rounds"]):
                for size in LINE_SIZES:
                    for name in rotated(["shell", "pm2", "cat"], round_number):
                        log(f"throughput round {round_number}: {size}-byte lines under {name}")
                        path = run_dir(f"throughput-{size}-{name}")
                        result = measure_throughput(name, peers.get(name), size,
                                                    config["throughput_bytes"], path, peer_dir)
                        finished(path)
                        if round_number >= 0:
                            samples["throughput"][size][name].append(result)
            meta["load_average"]["after_throughput"] = procfs.load_average()
        if "idle" in parts:
            samples["idle"] = {"shell": [], "pm2": []}
            for round_number in range(config["idle_rounds"]):
                for name in rotated(["shell", "pm2"], round_number):
                    log(f"idle round {round_number}: {name}")
                    path = run_dir(f"idle-{name}")
                    samples["idle"][name].append(
                        measure_idle(name, peers[name], path, config["idle_windows"][name]))
                    finished(path)
            meta["load_average"]["after_idle"] = procfs.load_average()
        if "frame" in parts:
            samples["frame"] = {name: [] for name in FRAME_PEERS}
            meta["load_average"]["before_frame"] = procfs.load_average()
            for round_number in range(-config["warm_up_rounds"], config["frame_rounds"]):
                for name in rotated(FRAME_PEERS, round_number):
                    log(f"frame round {round_number}: {name}")
                    path = run_dir(f"frame-{name}")
                    sample = measure_frame(name, peers, path, config["frame_settle_s"],
                                           with_profile=round_number == 0)
                    finished(path)
                    if round_number >= 0:
                        samples["frame"][name].append(sample)
            meta["load_average"]["after_frame"] = procfs.load_average()
    meta["load_average"]["after"] = procfs.load_average()
    summary = summarize(samples)
    if args.samples:
        with open(args.samples, "w") as f:
            json.dump({"meta": meta, "summary": summary, "samples": samples}, f, indent=1)
    with os.fdopen(args.results_fd, "w") as out:
        print(table(summary, meta), file=out)
        print(json.dumps({"bench": "peers", **meta, **summary}, separators=(",", ":")),
              file=out)


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        log(f"failed: {error}")
        sys.exit(1)
