"""What a program costs at rest, read from /proc: its process group (the process and every
descendant: the UI, WebKit's network and web processes), the CPU time of each, and its
resident memory with every physical page counted once across the group.

Resident memory summed over processes counts the shared WebKit, GTK and Mesa pages once per
process, and PSS splits them among every sharer on the machine, so both move with whatever
else runs. The pages themselves are counted here instead: for each mapping with resident
pages, /proc/PID/pagemap gives the physical frame number (PFN) of every present page, and a
frame is counted once however many processes of the group map it. Reading PFNs needs root
(CAP_SYS_ADMIN); without it the kernel answers zeros and no page figure is given.
"""
import array
import os
import sys

PAGE = os.sysconf("SC_PAGE_SIZE")
_PRESENT = 1 << 63
_PFN = (1 << 55) - 1
KINDS = ("UI", "network", "web")


def group(pid):
    """The process and all its descendants, from /proc."""
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        try:
            tasks = os.listdir(f"/proc/{current}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{current}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
            except OSError:
                pass
    return found


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def kind(pid, root):
    """UI for the group's own process, else network or web by WebKit's process names."""
    if pid == root:
        return "UI"
    comm = name(pid)
    if comm.startswith("WebKitNetworkPr"):
        return "network"
    if comm.startswith("WebKitWebProces"):
        return "web"
    return comm


def _task_ns(path):
    """Run time of one thread in ns (schedstat: exact, where stat counts 10 ms ticks)."""
    try:
        with open(f"{path}/schedstat") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def thread_ns(pid):
    """{thread name: ns of run time} of a process, threads of one name added up."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for task in tasks:
        path = f"/proc/{pid}/task/{task}"
        try:
            with open(f"{path}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        out[comm] = out.get(comm, 0) + _task_ns(path)
    return out


def _resident_ranges(pid):
    """(start, end) of the mappings that have resident pages, from smaps."""
    ranges, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                start, end = head.split("-")
                current = (int(start, 16), int(end, 16))
            elif head == "Rss:" and current is not None and int(line.split()[1]) > 0:
                ranges.append(current)
    return ranges


def frames(pid):
    """The set of physical frames of the process's present pages; None without the PFNs."""
    out = set()
    seen_pfn = False
    try:
        ranges = _resident_ranges(pid)
        fd = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
    except OSError:
        return out
    try:
        for start, end in ranges:
            entries = array.array("Q")
            try:
                entries.frombytes(os.pread(fd, (end - start) // PAGE * 8, start // PAGE * 8))
            except OSError:
                continue
            if sys.byteorder != "little":
                entries.byteswap()
            for entry in entries:
                if entry & _PRESENT:
                    pfn = entry & _PFN
                    seen_pfn = seen_pfn or pfn != 0
                    out.add(pfn)
    finally:
        os.close(fd)
    return out if seen_pfn or not out else None


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Rest:
    """One program's resting figures over the same window as the others: begin(), wait,
    end(); then cpu(kind), mib(kind) and pss_mib(kind), with kind None for the whole group."""

    def __init__(self, label, pid):
        self.label, self.root = label, pid
        self.pids = group(pid)
        self.kinds = {p: kind(p, pid) for p in self.pids}

    def begin(self, now):
        self.began = now
        self.threads = {p: thread_ns(p) for p in self.pids}

    def end(self, now):
        """Ends the CPU window; the memory is read after it, so reading it costs no figure."""
        self.elapsed = now - self.began
        after = {p: thread_ns(p) for p in self.pids}
        # A thread that ends inside the window takes its time along; at rest none does.
        self.thread_used = {p: {t: max(0, n - self.threads[p].get(t, 0)) for t, n in after[p].items()}
                            for p in self.pids}
        self.used = {p: sum(self.thread_used[p].values()) for p in self.pids}
        self.frames = {p: frames(p) for p in self.pids}
        self.pss = {p: pss_kib(p) for p in self.pids}

    def members(self, of=None):
        return [p for p in self.pids if of is None or self.kinds[p] == of]

    def count(self, of=None):
        return len(self.members(of))

    def cpu(self, of=None):
        """% of one core over the window."""
        return sum(self.used[p] for p in self.members(of)) / 1e9 / self.elapsed * 100

    def mib(self, of=None):
        """Resident MiB with every physical page counted once; None without the PFNs."""
        sets = [self.frames[p] for p in self.members(of)]
        if any(s is None for s in sets):
            return None
        return len(set().union(*sets)) * PAGE / 2 ** 20

    def pss_mib(self, of=None):
        return sum(self.pss[p] for p in self.members(of)) / 1024

    def busiest_threads(self, n=4):
        """[(kind, thread name, % of one core)] of the threads that used most CPU."""
        rows = [(self.kinds[p], t, used / 1e9 / self.elapsed * 100)
                for p in self.pids for t, used in self.thread_used[p].items() if used > 0]
        return sorted(rows, key=lambda r: -r[2])[:n]
