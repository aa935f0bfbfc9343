#!/usr/bin/env python3
"""Per-hop table of a sync inference from the traces hop_breakdown.sh takes.

Two runs of the same lone sync client: one under a system-wide scheduler
trace alone (sched_switch, sched_waking), for times; one under a trace of the
service's and the client's system calls and counting probes, for counts (the
probes slow every thread down, so its times are not used). For each hop of
the reply's way (the listen thread through the result dispatcher in the
service, then the client's receiver and caller) the table gives sleeps and
who woke the thread, the wake latency (woken to on a CPU), the run from being
on a CPU to waking the next thread of the way, the CPU time, and per
inference the system calls, mutex locks, allocations, log statements, pool
pushes and condition-variable signals of that thread.
"""

import argparse
import collections
import os
import re
import statistics
import sys

# The task's way through the service, by thread name with digits as '#'.
SERVICE_WAY = ["MsgDispatcher", "TaskManagerT#", "TS.TaskScheT#", "WtFake#S#IT#", "WtFake#S#GT#", "ResDpT#"]

SWITCH = re.compile(r"prev_comm=.* prev_pid=(\d+) prev_prio=\d+ prev_state=(\S+) ==> next_comm=.* next_pid=(\d+)")
WAKING = re.compile(r"comm=.* pid=(\d+) prio=\d+")
LINE = re.compile(r"^\s*(\d+)/(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")
SYSCALL = re.compile(r"NR (\d+)")


def masked(name):
    return re.sub(r"\d+", "#", name)


def syscall_names():
    names = {}
    try:
        with open("/usr/include/x86_64-linux-gnu/asm/unistd_64.h") as header:
            for line in header:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "#define" and parts[1].startswith("__NR_"):
                    names[int(parts[2])] = parts[1][5:]
    except OSError:
        pass
    return names


class Run:
    """One traced run: its pids and a label per thread of both processes."""

    def __init__(self, directory):
        self.directory = directory
        with open(os.path.join(directory, "pids")) as pids:
            self.service, self.client = (int(x) for x in pids.read().split())
        self.labels = {}
        service = self.read_threads("service_threads")
        for tid, name in service.items():
            self.labels[tid] = name
        client = self.read_threads("client_threads")
        # The library starts its sender and then its receiver, both unnamed.
        unnamed = sorted(t for t, name in client.items() if t != self.client and name == client[self.client])
        for tid, name in client.items():
            self.labels[tid] = "client " + name
        self.labels[self.client] = "caller"
        for tid, label in zip(unnamed, ["sender", "receiver"]):
            self.labels[tid] = label
        # The hop chain's threads carry the names of those they stand for.
        for tid, name in client.items():
            if name == "receiver":
                self.labels[tid] = name
        self.way = []
        for pattern in SERVICE_WAY:
            self.way += [tid for tid, name in service.items() if masked(name) == pattern][:1]
        self.way += [tid for tid, label in self.labels.items() if label == "receiver"]
        self.way.append(self.client)

    def read_threads(self, name):
        threads = {}
        with open(os.path.join(self.directory, name)) as lines:
            for line in lines:
                tid, _, comm = line.rstrip("\n").partition(" ")
                threads[int(tid)] = comm
        return threads

    def lines(self, name):
        with open(os.path.join(self.directory, name)) as lines:
            for line in lines:
                match = LINE.match(line)
                if match:
                    yield int(match[1]), int(match[2]), float(match[3]), match[4], match[5]


def times(run):
    """Per way thread: sleeps, wakers, wake latencies, hand-off runs, CPU."""
    following = {run.way[i]: run.way[(i + 1) % len(run.way)] for i in range(len(run.way))}
    figures = {tid: {"sleeps": 0, "wakers": collections.Counter(), "latency": [], "handoff": [], "cpu": 0.0}
               for tid in run.way}
    off_way = collections.Counter()
    events = []
    for _, tid, time, event, rest in run.lines("sched.txt"):
        if event.endswith("sched_switch"):
            switch = SWITCH.search(rest)
            if switch:
                events.append((time, 0, int(switch[1]), switch[2], int(switch[3])))
        elif event.endswith("sched_waking"):
            waking = WAKING.search(rest)
            if waking:
                events.append((time, 1, tid, int(waking[1]), None))
    events.sort(key=lambda e: e[0])
    woken_at = {}
    running_since = {}
    handing = set()
    for time, kind, a, b, c in events:
        if kind == 1:
            waker, target = a, b
            if target in figures:
                figures[target]["wakers"][run.labels.get(waker, "other")] += 1
                woken_at.setdefault(target, time)
            elif target in run.labels and waker in run.labels:
                off_way[run.labels[target]] += 1
            if waker in handing and following.get(waker) == target:
                figures[waker]["handoff"].append(time - running_since[waker])
                handing.discard(waker)
            continue
        prev, state, nxt = a, b, c
        if prev in figures and prev in running_since:
            figures[prev]["cpu"] += time - running_since.pop(prev)
            handing.discard(prev)
            if state[:1] in ("S", "D"):
                figures[prev]["sleeps"] += 1
        if nxt in figures:
            running_since[nxt] = time
            if nxt in woken_at:
                figures[nxt]["latency"].append(time - woken_at.pop(nxt))
                handing.add(nxt)
    return figures, off_way


def counts(run):
    names = syscall_names()
    per_thread = collections.defaultdict(collections.Counter)
    for _, tid, _, event, rest in run.lines("calls.txt"):
        label = run.labels.get(tid, "other")
        if event.endswith("sys_enter"):
            number = SYSCALL.search(rest)
            if number:
                per_thread[label]["sys:" + names.get(int(number[1]), number[1])] += 1
        else:
            # A probe's second binary gets "_1" (the client library's).
            per_thread[label][re.sub(r"_\d+$", "", event.split(":")[-1])] += 1
    return per_thread


def median_us(values):
    return statistics.median(values) * 1e6 if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--times", required=True, help="directory of the scheduler-traced run")
    parser.add_argument("--counts", required=True, help="directory of the probed run")
    parser.add_argument("--chain", help="directory of the scheduler-traced hop chain")
    parser.add_argument("--inferences", type=int, required=True)
    args = parser.parse_args()
    timed = Run(args.times)
    counted = Run(args.counts)
    figures, off_way = times(timed)
    calls = counts(counted)
    n = float(args.inferences)
    chain = {}
    if args.chain:
        chain_run = Run(args.chain)
        chain_figures, _ = times(chain_run)
        chain = {chain_run.labels[tid]: chain_figures[tid] for tid in chain_run.way}

    print("The reply's way over %d sync inferences, per inference unless said" % args.inferences)
    if chain:
        print("(chain: the same hop in the plain-thread chain with the acceptance, per round trip)")
    header = "%-3s %-13s %6s %-28s %6s %6s %6s %5s %5s %6s %5s %6s %6s %-20s  %s"
    print(header % ("hop", "thread", "sleeps", "woken by", "wake", "->next", "CPU", "sys", "locks", "allocs",
                    "logs", "pushes", "notify", "chain: sleeps wake", "system calls"))
    print(header % ("", "", "", "", "p50 us", "p50 us", "us", "", "", "", "", "", "", "->next CPU (us)", ""))
    for index, tid in enumerate(timed.way):
        label = timed.labels[tid]
        figure = figures[tid]
        by = ", ".join("%s %.2f" % (w, c / n) for w, c in figure["wakers"].most_common(2))
        count = calls[label]
        syscalls = sorted(((k[4:], c) for k, c in count.items() if k.startswith("sys:")), key=lambda e: -e[1])
        top = ", ".join("%s %.2f" % (k, c / n) for k, c in syscalls if c / n >= 0.05)
        plain = chain.get(label)
        versus = "%4.2f %4.1f %4.1f %5.1f" % (plain["sleeps"] / n, median_us(plain["latency"]),
                                               median_us(plain["handoff"]), plain["cpu"] * 1e6 / n) if plain else "-"
        print("%-3d %-13s %6.2f %-28s %6.1f %6.1f %6.1f %5.2f %5.2f %6.2f %5.2f %6.2f %6.2f %-20s  %s" % (
            index + 1, label[:13], figure["sleeps"] / n, by[:28], median_us(figure["latency"]),
            median_us(figure["handoff"]), figure["cpu"] * 1e6 / n, sum(c for _, c in syscalls) / n,
            count["mutexlock"] / n, count["malloc"] / n, count["logcheck"] / n, count["poolpush"] / n,
            (count["condsignal"] + count["condbroadcast"]) / n, versus, top))
    rest = [label for label in calls if label not in {timed.labels[t] for t in timed.way}]
    for label in sorted(rest, key=lambda l: -sum(calls[l].values())):
        count = calls[label]
        total = sum(count.values())
        if total / n >= 0.05:
            print("    %-13s off the way: %s" % (label[:13], ", ".join(
                "%s %.2f" % (k, c / n) for k, c in count.most_common(6))))
    if off_way:
        print("woken off the way (by the service or the client): " + ", ".join(
            "%s %.2f" % (label, c / n) for label, c in off_way.most_common(6)))
    lines = sum(count["logline"] for count in calls.values())
    print("log lines written, service and client: %.3f per inference" % (lines / n))
    return 0


if __name__ == "__main__":
    sys.exit(main())
