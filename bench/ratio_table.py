#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads the JSON output of tessra_bench (with repetitions) and prints, from the medians, the
ratios library / floor beside the goals, the counts per redraw, and the cost per pair."""
import json
import sys


def medians(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].replace("/real_time", "")
        out[name] = b
    return data.get("context", {}), out


def us(b, key="real_time"):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
    return b[key] * scale


def verdict(ratio, goal, at_most=True):
    if goal is None:
        return ""
    ok = ratio <= goal if at_most else ratio >= goal
    return ("ok" if ok else "MISS") + (" (<= %.2f)" % goal if at_most else " (>= %.2f)" % goal)


def main():
    context, b = medians(sys.argv[1])
    print("machine: %s CPUs at %s MHz, %s" % (context.get("num_cpus"), context.get("mhz_per_cpu"),
                                              context.get("date")))
    print()
    print("Redraw of one overlay on one stream. Separate: the medians of the two cases (wall time;")
    print("CPU = the calling thread). Paired: the median ratio of the two redrawing in turns in one")
    print("loop, which meet the same load of the machine; the goal is judged on it.")
    print("| case | library us | floor us | separate | separate CPU | paired | paired CPU | goal | allocs/redraw lib / floor | D-Bus calls/redraw (camera / bus) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    def case_key(name):
        size, space = name.split("/")[2:4]
        w, h = size.split("x")
        return (int(w) * int(h), ["argb32", "palette4", "palette1"].index(space))
    for name in sorted((n for n in b if n.startswith("Redraw/Library/")), key=case_key):
        case = name[len("Redraw/Library/"):]
        lib, flo = b[name], b.get("Redraw/Floor/" + case)
        paired = b.get("Redraw/Paired/" + case, {})
        if flo is None:
            continue
        ratio = us(lib) / us(flo)
        ratio_cpu = us(lib, "cpu_time") / us(flo, "cpu_time")
        pr, pr_cpu = paired.get("ratio", float("nan")), paired.get("ratio_cpu", float("nan"))
        goal = 1.03 if case == "1920x1080/argb32" else 1.05 if case in (
            "64x64/argb32", "256x256/argb32") else None
        print("| %s | %.1f | %.1f | %.3f | %.3f | %.3f | %.3f | %s | %.0f / %.0f | %.0f / %.0f |" % (
            case, us(lib), us(flo), ratio, ratio_cpu, pr, pr_cpu, verdict(pr, goal),
            lib.get("allocs_per_redraw", float("nan")), flo.get("allocs_per_redraw", float("nan")),
            lib.get("dbus_calls_per_redraw", float("nan")),
            lib.get("bus_calls_per_redraw", float("nan"))))

    print()
    print("Pixel swaps on 8 MB against memcpy")
    print("| routine | us | GB/s | throughput / memcpy's | goal |")
    print("|---|---|---|---|---|")
    copy = b.get("Swap/memcpy")
    for name in ("Swap/memcpy", "Swap/argb32", "Swap/palette4", "Swap/palette1"):
        if name not in b or copy is None:
            continue
        ratio = us(copy) / us(b[name])
        print("| %s | %.1f | %.2f | %.3f | %s |" % (
            name[5:], us(b[name]), b[name].get("bytes_per_second", 0) / 1e9, ratio,
            "" if name == "Swap/memcpy" else verdict(ratio, 0.8, at_most=False)))

    paired_swaps = [n for n in ("Swap/Paired/argb32", "Swap/Paired/palette4",
                                "Swap/Paired/palette1") if n in b]
    if paired_swaps:
        print()
        print("Swaps paired with memcpy in one loop: time of the swap / time of the copy")
        for name in paired_swaps:
            print("| %s | %.3f |" % (name[len("Swap/Paired/"):], b[name].get("ratio", float("nan"))))

    print()
    print("Pairs of stream and overlay (64x64 ARGB32), cost per pair")
    print("| case | pairs | us | us/pair | allocs/pair | D-Bus calls/redraw |")
    print("|---|---|---|---|---|---|")
    for name in sorted((n for n in b if n.startswith("Pairs/") and "/Paired/" not in n),
                       key=lambda n: (b[n].get("pairs", 1), n)):
        p = b[name]
        pairs = p.get("pairs", 1)
        redraws = 256 if name == "Pairs/256x1overlay_1stream" else 1
        print("| %s | %d | %.1f | %.2f | %.1f | %.0f |" % (
            name[6:], pairs, us(p), us(p) / pairs,
            p.get("allocs_per_redraw", float("nan")) * redraws / pairs,
            p.get("dbus_calls_per_redraw", float("nan"))))
    many, single = b.get("Pairs/64overlays_4streams"), b.get("Pairs/256x1overlay_1stream")
    if many and single:
        ratio = us(many) / us(single)
        print()
        print("64 overlays on 4 streams / 256 single redraws: %.3f %s" % (
            ratio, verdict(ratio, 1.10)))

    for name in (n for n in b if n.startswith("Pairs/Paired/")):
        print()
        print("%s, in turns with as many single redraws, per pair: %.3f" % (
            name[len("Pairs/Paired/"):].split("/")[0], b[name].get("ratio", float("nan"))))

    move = b.get("Move/1overlay_4streams")
    if move:
        print()
        print("Move of one overlay on 4 streams: %.1f us, SetProperties per stream %.2f (goal 1), "
              "D-Bus calls per redraw %.1f at the camera, %.1f on the bus" % (
                  us(move), move.get("SetProperties_per_stream", 0),
                  move.get("dbus_calls_per_redraw", 0), move.get("bus_calls_per_redraw", 0)))
    life = b.get("Lifecycle/init_cleanup")
    if life:
        skip = {"name", "run_name", "run_type", "repetitions", "threads", "aggregate_name",
                "aggregate_unit", "iterations", "real_time", "cpu_time", "time_unit",
                "family_index", "per_family_instance_index", "repetition_index", "label",
                "allocs_per_cycle", "dbus_calls_per_cycle", "requests_per_cycle",
                "bus_calls_per_cycle"}
        members = ", ".join("%s %.0f" % (k, v) for k, v in sorted(life.items())
                            if k not in skip and isinstance(v, (int, float)))
        print()
        print("tessra_init + tessra_cleanup: %.1f us; per cycle %.0f D-Bus calls at the camera, "
              "%.0f on the bus, %.0f command requests, %.0f allocations" % (
                  us(life), life.get("dbus_calls_per_cycle", 0), life.get("bus_calls_per_cycle", 0),
                  life.get("requests_per_cycle", 0), life.get("allocs_per_cycle", 0)))
        print("  " + members.replace(", ", "\n  "))


if __name__ == "__main__":
    main()
