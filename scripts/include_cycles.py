#!/usr/bin/env python3
"""Prints the include cycles between the units of every product folder: the
service, the client library, the utilities, the protocol and the tools, each
with all its subfolders (platform parts included).

A unit is a header with its source file in one directory (Foo.h + Foo.cpp);
it is named by its path from the repository without the extension
("api/src/Dispatcher2"), as the service and the client library have units of
the same names. Unit A uses unit B when either file of A includes B's header
("utils/Poller.h"; "vexa/X.h" is the public header api/include/vexa/X.h).
Prints each pair of units that use each other, then every longer cycle (as a
strongly connected set of units), and exits with status 1 when it printed
anything; empty output and status 0 mean the include graph has no cycle.

Usage: include_cycles.py [REPOSITORY] (default: the one holding this script).
"""
import os
import re
import sys

PRODUCT_FOLDERS = ("service", "api", "utils", "protocol", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_/]+)\.h"')


def unit_of_include(path):
    if path.startswith("vexa/"):
        return "api/include/" + path
    return path


def source_directories(root):
    for folder in PRODUCT_FOLDERS:
        for path, subfolders, _ in os.walk(os.path.join(root, folder)):
            subfolders.sort()
            yield os.path.relpath(path, root).replace(os.sep, "/")


def unit_graph(root):
    graph = {}
    for directory in source_directories(root):
        for name in sorted(os.listdir(os.path.join(root, directory))):
            stem, ext = os.path.splitext(name)
            if ext not in (".h", ".cpp"):
                continue
            unit = directory + "/" + stem
            uses = graph.setdefault(unit, set())
            with open(os.path.join(root, directory, name), encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m and unit_of_include(m.group(1)) != unit:
                        uses.add(unit_of_include(m.group(1)))
    # Headers outside these directories (generated, platform) cannot lead back.
    for unit in graph:
        graph[unit] &= graph.keys()
    return graph


def strongly_connected(graph):
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    graph = unit_graph(root)
    found = False
    for a in sorted(graph):
        for b in sorted(graph[a]):
            if a < b and a in graph[b]:
                print(f"{a} <-> {b}")
                found = True
    for part in strongly_connected(graph):
        if len(part) > 2:
            print("cycle: " + " ".join(part))
            found = True
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
