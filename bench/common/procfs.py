"""What the benchmarks read from /proc: the processes a program started, their CPU time and
Pss, and the other processes on the machine that map the same code."""
import ctypes
import os
import signal
import time

PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def become_child_subreaper():
    """Orphans of what this process starts become its children, so a helper that detaches
    from its parent is still found, counted and ended."""
    if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_table():
    """pid -> (ppid, CPU clock ticks of the process and of the children it has reaped)."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, ..., utime (14th field of the line), stime, cutime, cstime.
        table[int(entry)] = (int(fields[1]), sum(int(value) for value in fields[11:15]))
    return table


def descendants(root):
    """The root and every process below it."""
    children = {}
    for pid, (ppid, _) in process_table().items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def started_pids():
    """Every process below this one (with become_child_subreaper, detached ones too)."""
    return [pid for pid in descendants(os.getpid()) if pid != os.getpid()]


def memory_kib(pid):
    """The process's Pss (its share of every page it maps) and its anonymous memory (heap,
    stacks: pages no file backs), in KiB; zeros once it is gone. Pss goes down while other
    processes map the same files, anonymous memory does not."""
    found = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("Pss", "Anonymous"):
                    found[name] = int(value.split()[0])
    except OSError:
        pass
    return {"pss": found.get("Pss", 0), "anonymous": found.get("Anonymous", 0)}


def mappings_kib(pid):
    """The process's Pss and anonymous memory by what is mapped (a file's path, "[heap]",
    "[anon]" for unnamed anonymous memory), in KiB; empty once it is gone."""
    found = {}
    current = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                first = line.split(None, 1)[0]
                if "-" in first and not first.endswith(":"):
                    fields = line.split(None, 5)
                    name = fields[5].strip() if len(fields) > 5 else "[anon]"
                    current = found.setdefault(name, {"pss": 0, "anonymous": 0})
                elif first == "Pss:":
                    current["pss"] += int(line.split()[1])
                elif first == "Anonymous:":
                    current["anonymous"] += int(line.split()[1])
    except OSError:
        pass
    return found


def process_name(pid):
    """The process's command name; None once it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def end_started_processes(deadline_s=10):
    """Kills every process below this one and reaps those it inherited as their subreaper, so
    that the next run starts clean. Returns the pids still there at the deadline."""
    deadline = time.monotonic() + deadline_s
    while True:
        left = started_pids()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.01)


def outside_mappers(own, code):
    """How many processes outside own map each kind of code; code maps a name to a test of a
    mapped file's path.

    Pss divides a shared page among all its mappers, so while another program with the same
    libraries runs (someone else's test, say) the measured program's Pss comes out lower."""
    counts = dict.fromkeys(code, 0)
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in own:
            continue
        try:
            with open(f"/proc/{entry}/maps") as f:
                paths = {line.split(None, 5)[-1].strip() for line in f if "/" in line}
        except OSError:
            continue
        for name, is_code in code.items():
            if any(is_code(path) for path in paths):
                counts[name] += 1
    return counts


def load_average():
    with open("/proc/loadavg") as f:
        return [float(value) for value in f.read().split()[:3]]
