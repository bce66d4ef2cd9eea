#!/usr/bin/env python3
"""Idle memory and start-up time of the admin shell beside Chromium in --app mode.

Run under a display (scripts/with-display.sh does it without one):

    scripts/with-display.sh python3 bench/startup/startup_bench.py build/dev/out [runs]

Both programs show the same bootstrap page in the same run under the same display and the same
D-Bus session bus (the script starts one with dbus-run-session when there is none, as a desktop
session would have; without it GLib would autolaunch a bus from inside the program under test):
- the shell from a copy of its output folder without the bundled runtime, so that the server
  cannot start and the page stays on the start page (its tree holds only the shell and its
  web processes);
- Chromium from a fresh profile, the same page files over http://127.0.0.1 with a small shim
  standing in for the host's command bridge, answering as the shell does in that situation.
  The shim is put at the top of app.js, so Chromium loads no more files than the shell does.
  Chromium runs twice per round: as it starts by default (the reference for the ratios) and
  with --disable-gpu, a stricter reference without its GPU process, reported beside it.

"First host command" is the page's get_config: in the shell it is seen as the second opening
of shell-config.json (the admin setup reads it once to resolve the launch plan; the second
opening is get_config's, seen on the UI thread after the bridge has carried the call over),
in Chromium as the moment the page calls the shim, on the page's own wall clock. Memory is the
summed Pss of every process the program started, after the page has settled: the bench is a
child subreaper, so a helper that detaches from its parent is still counted.

One discarded warm-up round comes first, so that neither program is measured on a cold file
cache. Medians are reported, with every sample and the machine load.
"""
import collections
import ctypes
import http.server
import json
import os
import select
import shutil
import socketserver
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import procfs  # noqa: E402  (found through the line above)

IN_OPEN = 0x20
SETTLE_SECONDS = 8
WARM_UP_ROUNDS = 1
RESULT_FD_VARIABLE = "QYN_STARTUP_BENCH_RESULT_FD"
# Each program's main code, as a test of a mapped file's path (for outside_mappers).
SHARED_CODE = {"webkit": lambda path: "libwebkit2gtk-4.1.so" in path,
               "chromium": lambda path: "/usr/lib/chromium/chromium" in path}
libc = ctypes.CDLL("libc.so.6", use_errno=True)

SHIM = """
window.__QYN_IPC__ = (() => {
  let reported = false;
  const answers = {
    get_config: {role: "admin", serverUrl: null, serverLaunch: "bundled"},
    connect: null,
    server_status: "backoff",
    boot_milestones: [{step: "spawn", state: "fail", error: "No such file or directory (os error 2)", detail: null}],
    server_output_tail: "",
    save_config: null,
  };
  return {
    invoke(command) {
      if (!reported) {
        reported = true;
        fetch("/first-command?" + new URLSearchParams({command, at: Date.now()}));
      }
      return Promise.resolve(answers[command] ?? null);
    },
  };
})();
"""


def process_names(pids):
    names = collections.Counter(procfs.process_name(pid) for pid in pids)
    names.pop(None, None)
    return dict(sorted(names.items()))


def end_program(proc):
    proc.kill()
    proc.wait()
    procfs.end_started_processes()


def settled_sample(first_seconds):
    time.sleep(SETTLE_SECONDS)
    pids = procfs.started_pids()
    return {"first_command_s": round(first_seconds, 4),
            "pss_kib": sum(procfs.memory_kib(pid)["pss"] for pid in pids),
            "processes": process_names(pids),
            "outside_mappers": procfs.outside_mappers(set(pids) | {os.getpid()}, SHARED_CODE)}


def watch_opens(path_dir, name):
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if libc.inotify_add_watch(fd, path_dir.encode(), IN_OPEN) < 0:
        raise OSError(ctypes.get_errno(), "inotify_add_watch")
    return fd


def wait_for_open(fd, name, count, deadline):
    seen = 0
    while True:
        # Blocking in select keeps the bench off the CPU the programs under test need.
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            break
        data = os.read(fd, 4096)
        opened_at = time.monotonic()
        offset = 0
        while offset < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, offset)
            event_name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
            offset += 16 + length
            if mask & IN_OPEN and event_name == name:
                seen += 1
                if seen == count:
                    return opened_at
    raise TimeoutError("the page issued no host command")


def run_shell(out_dir, work):
    shell_dir = os.path.join(work, "shell")
    shutil.copytree(out_dir, shell_dir, ignore=shutil.ignore_patterns("node", "server"))
    home = os.path.join(work, "home")
    config_dir = os.path.join(home, ".config", "app.qyn.admin")
    os.makedirs(config_dir)
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700)
    with open(os.path.join(config_dir, "shell-config.json"), "w") as f:
        f.write('{\n  "serverUrl": null,\n  "serverLaunch": "bundled"\n}')
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_RUNTIME_DIR=runtime)
    fd = watch_opens(config_dir, "shell-config.json")
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(shell_dir, "qyn-admin")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        first = wait_for_open(fd, "shell-config.json", 2, start + 60)
        return settled_sample(first - start)
    finally:
        os.close(fd)
        end_program(proc)


class PageHandler(http.server.SimpleHTTPRequestHandler):
    first_command_at = None  # the page's wall clock, in seconds
    first_command = threading.Event()

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/first-command"):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            if not PageHandler.first_command.is_set():
                PageHandler.first_command_at = int(query["at"][0]) / 1000
                PageHandler.first_command.set()
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()


def run_chromium(page_dir, work, extra_flags=()):
    PageHandler.first_command_at = None
    PageHandler.first_command.clear()
    handler = lambda *a, **k: PageHandler(*a, directory=page_dir, **k)
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = os.path.join(work, "chromium-profile")
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    start = time.time()
    proc = subprocess.Popen(
        ["/usr/bin/chromium", f"--app={url}", f"--user-data-dir={profile}", "--no-sandbox",
         "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--window-size=1100,800",
         *extra_flags],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not PageHandler.first_command.wait(60):
            raise TimeoutError("chromium's page issued no host command")
        return settled_sample(PageHandler.first_command_at - start)
    finally:
        end_program(proc)
        server.shutdown()
        server.server_close()


def prepare_page(source, page_dir):
    shutil.copytree(source, page_dir)
    app = os.path.join(page_dir, "app.js")
    with open(app) as f:
        text = f.read()
    # Module imports are hoisted, so the shim is in place before any of the page's code runs.
    with open(app, "w") as f:
        f.write(SHIM + text)


def summarize(results):
    summary = {}
    for name, samples in results.items():
        summary[name] = {
            "first_command_ms": round(statistics.median(s["first_command_s"] for s in samples) * 1000),
            "pss_mib": round(statistics.median(s["pss_kib"] for s in samples) / 1024, 1),
        }
    for reference, key in (("chromium", "ratio"), ("chromium_without_gpu", "ratio_without_gpu")):
        summary[key] = {
            "memory": round(summary["shell"]["pss_mib"] / summary[reference]["pss_mib"], 3),
            "time": round(summary["shell"]["first_command_ms"]
                          / summary[reference]["first_command_ms"], 3),
        }
    return summary


def run_on_session_bus():
    """Runs this script again under a session bus of its own when there is none.

    The bus's services write to the bus's standard output, so the results go to the original
    one by a descriptor of their own and everything else to standard error.
    """
    result_fd = os.dup(1)
    os.set_inheritable(result_fd, True)
    os.dup2(2, 1)
    os.environ[RESULT_FD_VARIABLE] = str(result_fd)
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)


def main():
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        run_on_session_bus()
    result_fd = int(os.environ.pop(RESULT_FD_VARIABLE, "1"))
    procfs.become_child_subreaper()
    out_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/dev/out")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../bootstrap")
    load = {"before": procfs.load_average()}
    with tempfile.TemporaryDirectory() as work:
        page_dir = os.path.join(work, "page")
        prepare_page(source, page_dir)
        programs = (("shell", lambda work: run_shell(out_dir, work)),
                    ("chromium", lambda work: run_chromium(page_dir, work)),
                    ("chromium_without_gpu",
                     lambda work: run_chromium(page_dir, work, ("--disable-gpu",))))
        results = {name: [] for name, _ in programs}
        for run in range(-WARM_UP_ROUNDS, runs):
            # Alternating keeps a change in machine load from favouring one program.
            for name, runner in programs:
                run_work = os.path.join(work, f"{name}{run}")
                os.makedirs(run_work)
                sample = runner(run_work)
                if run >= 0:
                    results[name].append(sample)
    load["after"] = procfs.load_average()
    with os.fdopen(result_fd, "w") as out:
        print(json.dumps({"runs": runs, "load_average": load, "median": summarize(results),
                          "samples": results}, indent=2), file=out)


if __name__ == "__main__":
    main()
