#!/usr/bin/env python3
"""The comparison tables of the README and the docs, from one run's JSON.

    eval/tables.py REPORT_DIR                  the tables, as Markdown, on standard output
    eval/tables.py REPORT_DIR --update FILE... the same written into each FILE between its
                                               markers, the rest of the file left as it was

REPORT_DIR is the report folder of eval/run_all.sh (vorn_eval --report): one
NAME.json per data set and query range. Every figure comes from those files,
so all of them are from the same run: each method's queries per second at
recall@10 0.9, 0.95 and 0.99 (interpolated on its frontier by vorn_eval) and
the ratios of the vorn's methods to each peer's. A FILE holds blocks

    <!-- tables: KEY -->
    ...
    <!-- end of tables: KEY -->

and KEY is "readme" (Fashion-MNIST's held-out queries, the figures the
README quotes), "evaluation" (every data set, both query ranges) or "cells"
(the cells family's sweeps beside FAISS IVFFlat and hnswlib on Fashion-MNIST).
"""

import json
import pathlib
import re
import sys

TARGETS = (0.9, 0.95, 0.99)


def grouped(value):
    if value < 100:
        return f"{value:.3g}"
    return f"{round(value):,}"


def rate_text(at):
    if at["rate"] is None:
        return "-"
    return ("≥ " if at["lower_bound"] else "") + grouped(at["rate"])


def ratio_text(ratio):
    if ratio["ratio"] is None:
        return "-"
    prefix = "≥ " if ratio["at_least"] else "≤ " if ratio["at_most"] else ""
    return f"{prefix}{ratio['ratio']:.2f}×"


def order(path):
    """Each data set's tuning range, then its held-out range."""
    name = path.stem
    held = name.endswith("-held-out")
    return (name[: -len("-held-out")] if held else name, held)


def load(folder):
    runs = {}
    for path in sorted(pathlib.Path(folder).glob("*.json"), key=order):
        with open(path, encoding="utf-8") as file:
            run = json.load(file)
        if "summary" in run and "run" in run:
            runs[run["run"].get("name") or path.stem] = run
    return runs


def describe(run):
    info = run["run"]
    last_query = info["query_first"] + info["query_count"] - 1
    return (f"{info['base_count']:,} base vectors of {info['dimension']}, queries "
            f"{info['query_first']} to {last_query} ({info['query_count']:,}), recall@{info['k']}")


def point_at(run, series, recall):
    """The frontier row that gives the series' rate at recall: the first at or above it, else the last."""
    rows = run["rows"]
    frontier = series["frontier"]
    for index in frontier:
        if rows[index]["recall"] >= recall:
            return rows[index]
    return rows[frontier[-1]] if frontier else None


def settings_text(row):
    return " ".join(f"{key}={value}" for key, value in row["settings"].items()) or "-"


def speed_table(run, rate="one_thread"):
    lines = ["| method | best recall@10 | q/s at 0.9 | at 0.95 | at 0.99 | settings at 0.95 | build s | bytes/vector |",
             "|---|---|---|---|---|---|---|---|"]
    for series in run["summary"][rate]["series"]:
        rows = [run["rows"][i] for i in series["frontier"]]
        if not rows:
            continue
        best = max(row["recall"] for row in rows)
        at = {round(entry["recall"], 4): entry for entry in series["at"]}
        point = point_at(run, series, 0.95)
        name = f"**{series['name']}**" if series["vorn"] else series["name"]
        bytes_per_vector = point.get("bytes_per_vector")
        lines.append(f"| {name} | {best:.4f} | " + " | ".join(rate_text(at[t]) for t in TARGETS) +
                     f" | `{settings_text(point)}` | {point['build_seconds']:.1f} | "
                     f"{'-' if bytes_per_vector is None else f'{bytes_per_vector:,.0f}'} |")
    return "\n".join(lines)


def ratio_table(run, rate="one_thread"):
    ratios = run["summary"][rate]["ratios"]
    pairs = []
    for ratio in ratios:
        pair = (ratio["vorn"], ratio["peer"])
        if pair not in pairs:
            pairs.append(pair)
    if not pairs:
        return ""
    header = 2
    lines = ["| vorn method | against | at recall 0.9 | at 0.95 | at 0.99 |", "|---|---|---|---|---|"]
    for vorn, peer in pairs:
        cells = {round(r["recall"], 4): r for r in ratios if (r["vorn"], r["peer"]) == (vorn, peer)}
        if all(cells[t]["ratio"] is None for t in TARGETS):
            continue  # neither reaches any of the recalls
        lines.append(f"| {vorn} | {peer} | " + " | ".join(ratio_text(cells[t]) for t in TARGETS) + " |")
    return "\n".join(lines) if len(lines) > header else ""


SEARCH_KEYS = ("nprobe", "ef", "efSearch", "probes")


def sweep_table(run, methods):
    """Recall and q/s of each build of the methods, a column per value of its search setting."""
    builds = {}
    for row in run["rows"]:
        if row["method"] not in methods or row["queries_per_second"] is None:
            continue
        search = [(k, v) for k, v in row["settings"].items() if k in SEARCH_KEYS]
        if not search:
            continue
        rest = " ".join(f"{k}={v}" for k, v in row["settings"].items() if k not in SEARCH_KEYS)
        key = (row["method"], rest, search[0][0])
        builds.setdefault(key, []).append((search[0][1], row))
    if not builds:
        return ""
    lines = []
    for (method, rest, search), points in builds.items():
        lines += [f"| {method} {rest}".rstrip() + f" | {search} " + " | ".join(v for v, _ in points) +
                  " | build s | bytes/vector |",
                  "|---|" + "---|" * (len(points) + 2),
                  "| | recall@10 | " + " | ".join(f"{r['recall']:.3f}" for _, r in points) +
                  f" | {points[0][1]['build_seconds']:.1f} | {points[0][1]['bytes_per_vector']:,.0f} |",
                  "| | q/s | " + " | ".join(grouped(r["queries_per_second"]) for _, r in points) + " | | |", ""]
    return "\n".join(lines).rstrip()


def cells_block(runs):
    parts = []
    for name in ("fashion-mnist", "fashion-mnist-held-out"):
        run = runs.get(name)
        if run is None:
            continue
        if not parts:
            parts.append(provenance({name: run}))
        parts += ["", f"**{name}** ({describe(run)}), one thread:", "",
                  sweep_table(run, ("vorn-cells", "faiss-ivf", "hnswlib")), "", ratio_table(run)]
    return "\n".join(parts) if parts else None


def provenance(runs):
    first = next(iter(runs.values()))["run"]
    dates = sorted(run["run"]["date"] for run in runs.values())
    when = f"on {dates[0]}" if dates[0] == dates[-1] else f"from {dates[0]} to {dates[-1]}"
    return (f"Measured by `eval/run_all.sh` {when} on {first['machine']} (a machine shared with other "
            "work: the load average says how busy it was, and one-thread rates move by 10 to 20 % between "
            "runs); "
            "every figure below is from that one run's JSON (`eval/tables.py`), rates at equal recall "
            "interpolated on each method's frontier, ≥ where every setting of a method lies above the "
            "recall, - where none reaches it.")


def commands(runs):
    lines = ["The commands of that run:", "", "```sh"]
    lines += [run["run"]["command"] for run in runs.values()]
    return "\n".join(lines + ["```"])


def readme_block(runs):
    held = runs.get("fashion-mnist-held-out")
    if held is None:
        return None
    parts = [provenance({"fashion-mnist-held-out": held}),
             "", f"Fashion-MNIST, the held-out test images ({describe(held)}), one thread:", "",
             speed_table(held), "", ratio_table(held)]
    tuning = runs.get("fashion-mnist")
    if tuning is not None:
        cells = [r for r in tuning["summary"]["one_thread"]["ratios"]
                 if r["vorn"] == "vorn-cells" and r["peer"] == "hnswlib"]
        if cells:
            parts += ["", "On the first 1,000 test images, where the settings were chosen, vorn-cells against "
                      "hnswlib: " + " / ".join(ratio_text(r) for r in cells) + " at recall 0.9 / 0.95 / 0.99."]
    return "\n".join(parts)


def evaluation_block(runs):
    parts = [provenance(runs)]
    for name, run in runs.items():
        parts += ["", f"#### {name}: {describe(run)}", "", f"![{name}: recall@10 against q/s](plots/{name}.svg)",
                  "", "One thread:", "", speed_table(run)]
        ratios = ratio_table(run)
        if ratios:
            parts += ["", ratios]
        threads = ratio_table(run, "all_threads")
        if run["summary"]["all_threads"]["series"]:
            parts += ["", "All threads:", "", speed_table(run, "all_threads")]
            if threads:
                parts += ["", threads]
    parts += ["", commands(runs)]
    return "\n".join(parts)


def update(path, blocks):
    text = pathlib.Path(path).read_text(encoding="utf-8")
    found = False
    for key, body in blocks.items():
        if body is None:
            continue
        pattern = re.compile(r"(<!-- tables: " + re.escape(key) + r" -->\n).*?(<!-- end of tables: " +
                             re.escape(key) + r" -->)", re.S)
        text, count = pattern.subn(lambda m: m.group(1) + body + "\n" + m.group(2), text)
        found = found or count > 0
    if not found:
        sys.exit(f"{path}: no block of tables to update (<!-- tables: KEY --> ... <!-- end of tables: KEY -->).")
    temporary = pathlib.Path(str(path) + ".tables-tmp")
    temporary.write_text(text, encoding="utf-8")
    temporary.replace(path)


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) >= 2 else 2
    runs = load(argv[1])
    if not runs:
        sys.exit(f"{argv[1]}: no run's JSON (NAME.json of vorn_eval --report) here.")
    blocks = {"readme": readme_block(runs), "evaluation": evaluation_block(runs), "cells": cells_block(runs)}
    if len(argv) > 2:
        if argv[2] != "--update" or len(argv) == 3:
            sys.exit("usage: eval/tables.py REPORT_DIR [--update FILE...]")
        for path in argv[3:]:
            update(path, blocks)
        return 0
    for key, body in blocks.items():
        if body is not None:
            print(f"<!-- tables: {key} -->\n{body}\n<!-- end of tables: {key} -->\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
