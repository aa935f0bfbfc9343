#!/usr/bin/env python3
"""Prints the include cycles between the units of service/src.

A unit is a header with its source file (Foo.h + Foo.cpp); unit A uses unit B
when either file of A includes "service/src/B.h". Prints each pair of units
that use each other, then every longer cycle (as a strongly connected set of
units). Empty output means the include graph has no cycle.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"service/src/([A-Za-z0-9_]+)\.h"')


def unit_graph(src):
    graph = {}
    for name in sorted(os.listdir(src)):
        unit, ext = os.path.splitext(name)
        if ext not in (".h", ".cpp"):
            continue
        uses = graph.setdefault(unit, set())
        with open(os.path.join(src, name), encoding="utf-8") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m and m.group(1) != unit:
                    uses.add(m.group(1))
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
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    graph = unit_graph(os.path.join(root, "service", "src"))
    for a in sorted(graph):
        for b in sorted(graph[a]):
            if a < b and a in graph.get(b, ()):
                print(f"{a} <-> {b}")
    for part in strongly_connected(graph):
        if len(part) > 2:
            print("cycle: " + " ".join(part))


if __name__ == "__main__":
    main()
