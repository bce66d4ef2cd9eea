#!/usr/bin/env python3
"""Idle memory and start-up time of the admin shell beside Chromium in --app mode.

Run under a display (scripts/with-display.sh does it without one):

    scripts/with-display.sh python3 bench/startup/startup_bench.py build/dev/out [runs]

Both programs show the same bootstrap page in the same run under the same display:
- the shell from a copy of its output folder without the bundled runtime, so that the server
  cannot start and the page stays on the start page (its tree holds only the shell and its
  web processes);
- Chromium from a fresh profile, the same page files over http://127.0.0.1 with a small shim
  standing in for the host's command bridge, answering as the shell does in that situation.

"First host command" is the page's get_config: in the shell it is seen as the second opening
of shell-config.json (the admin setup reads it once to resolve the launch plan), in Chromium
as the shim's first request. Memory is the summed Pss of the whole process tree after the page
has settled.
"""
import ctypes
import http.server
import json
import os
import shutil
import signal
import socketserver
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

IN_OPEN = 0x20
SETTLE_SECONDS = 8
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
      if (!reported) { reported = true; fetch("/first-command?" + command); }
      return Promise.resolve(answers[command] ?? null);
    },
  };
})();
"""


def tree_pids(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def end_tree(proc):
    pids = tree_pids(proc.pid)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    proc.wait()


def watch_opens(path_dir, name):
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if libc.inotify_add_watch(fd, path_dir.encode(), IN_OPEN) < 0:
        raise OSError(ctypes.get_errno(), "inotify_add_watch")
    return fd


def wait_for_open(fd, name, count, deadline):
    seen = 0
    os.set_blocking(fd, False)
    while time.monotonic() < deadline:
        try:
            data = os.read(fd, 4096)
        except BlockingIOError:
            time.sleep(0.001)
            continue
        offset = 0
        while offset < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, offset)
            event_name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
            offset += 16 + length
            if mask & IN_OPEN and event_name == name:
                seen += 1
                if seen == count:
                    return time.monotonic()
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
        time.sleep(SETTLE_SECONDS)
        return first - start, pss_kib(tree_pids(proc.pid))
    finally:
        os.close(fd)
        end_tree(proc)


class PageHandler(http.server.SimpleHTTPRequestHandler):
    first_command_at = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/first-command"):
            if PageHandler.first_command_at is None:
                PageHandler.first_command_at = time.monotonic()
            self.send_response(204)
            self.end_headers()
            return
        if self.path.startswith("/bench-shim.js"):
            body = SHIM.encode()
            self.send_response(200)
            self.send_header("content-type", "text/javascript")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()


def run_chromium(page_dir, work):
    PageHandler.first_command_at = None
    handler = lambda *a, **k: PageHandler(*a, directory=page_dir, **k)
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = os.path.join(work, "chromium-profile")
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    start = time.monotonic()
    proc = subprocess.Popen(
        ["/usr/bin/chromium", f"--app={url}", f"--user-data-dir={profile}", "--no-sandbox",
         "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--window-size=1100,800"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = start + 60
        while PageHandler.first_command_at is None:
            if time.monotonic() > deadline:
                raise TimeoutError("chromium's page issued no host command")
            time.sleep(0.001)
        first = PageHandler.first_command_at - start
        time.sleep(SETTLE_SECONDS)
        return first, pss_kib(tree_pids(proc.pid))
    finally:
        end_tree(proc)
        server.shutdown()


def main():
    out_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/dev/out")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../bootstrap")
    results = {"shell": [], "chromium": []}
    with tempfile.TemporaryDirectory() as work:
        page_dir = os.path.join(work, "page")
        shutil.copytree(source, page_dir)
        index = os.path.join(page_dir, "index.html")
        with open(index) as f:
            text = f.read()
        with open(index, "w") as f:
            f.write(text.replace('<script type="module"',
                                 '<script src="bench-shim.js"></script>\n<script type="module"', 1))
        for run in range(runs):
            for name, runner, arg in (("shell", run_shell, out_dir), ("chromium", run_chromium, page_dir)):
                run_work = os.path.join(work, f"{name}-{run}")
                os.makedirs(run_work)
                results[name].append(runner(arg, run_work))
    summary = {}
    for name, samples in results.items():
        summary[name] = {
            "first_command_ms": statistics.median(s[0] for s in samples) * 1000,
            "pss_mib": statistics.median(s[1] for s in samples) / 1024,
        }
    summary["ratio"] = {
        "memory": summary["shell"]["pss_mib"] / summary["chromium"]["pss_mib"],
        "time": summary["shell"]["first_command_ms"] / summary["chromium"]["first_command_ms"],
    }
    print(json.dumps({"runs": runs, "samples": results, "median": summary}, indent=2))


if __name__ == "__main__":
    main()
