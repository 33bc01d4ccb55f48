#!/usr/bin/env python3
"""Lists the include cycles among the files of core/ (exit status 1 when any).

A file and its header are one node (x.hpp and x.cpp are one unit of code),
and each quoted #include is an edge. A cycle is a strongly connected part of
that graph with more than one node: units that reach each other through
their includes, whether from a header or from the code beside it.

    python3 tools/include_cycles.py [ROOT]   # ROOT: the checkout (default .)
"""
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')


def include_graph(core):
    graph = {}
    for folder, _, names in os.walk(core):
        for name in names:
            if not name.endswith((".hpp", ".cpp")):
                continue
            path = os.path.join(folder, name)
            node = os.path.splitext(os.path.relpath(path, core))[0]
            edges = graph.setdefault(node, set())
            with open(path, encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m:
                        target = os.path.splitext(m.group(1))[0]
                        if target != node:
                            edges.add(target)
    return graph


def cycles(graph):
    """Strongly connected parts of more than one node (Tarjan, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, edges = work[-1]
            for target in edges:
                if target not in graph:
                    continue  # a header from outside core/
                if target not in index:
                    index[target] = low[target] = counter
                    counter += 1
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(sorted(graph[target]))))
                    break
                if target in on_stack:
                    low[node] = min(low[node], index[target])
            else:
                work.pop()
                if work:
                    parent = work[-1][0]
                    low[parent] = min(low[parent], low[node])
                if low[node] == index[node]:
                    part = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        part.append(member)
                        if member == node:
                            break
                    if len(part) > 1:
                        found.append(sorted(part))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    found = cycles(include_graph(os.path.join(root, "core")))
    for part in found:
        print("include cycle:", " ".join(part))
    if not found:
        print("no include cycle in core/")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
