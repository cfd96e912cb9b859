"""Times notebook_source_dependencies against parsing every cell once.

Generates a notebook of realistic cells (imports, helpers, classes,
comprehensions, data preparation, and names that later cells redefine, so
that the fixed-point loop needs several passes: six with the defaults), then
prints the ratio of the time of one notebook_source_dependencies call to the
time ast.parse needs for every cell once. Both are measured in this run,
interleaved, best of N.

    tools/in-buildroot.sh env PYTHONPATH=$PWD/build-x/python \
        python3 bench/notebook/bench_notebook.py [--cells 500] [--repeat 15]
"""

import argparse
import ast
import random
import time

from zorbecompute._native import notebook_source_dependencies

IMPORTS = """\
import os
import json
import math
import itertools as it
from collections import defaultdict, Counter
from dataclasses import dataclass, field
from pathlib import Path
import numpy as np
import pandas as pd
"""


def helper_cell(i, rng, known):
    uses = rng.sample(known, min(3, len(known)))
    calls = " + ".join(f"len({u})" for u in uses) or "0"
    return f'''\
def transform_{i}(frame, columns=None, *, scale={rng.randint(1, 9)}, **options):
    """Normalises the selected columns of a frame."""
    columns = columns or [c for c in frame.columns if not c.startswith("_")]
    out = frame.copy()
    for name in columns:
        series = out[name]
        low, high = series.min(), series.max()
        out[name] = (series - low) / ((high - low) or 1) * scale
    weights = {{c: math.log1p(abs(hash(c)) % 97) for c in columns}}
    total = sum(w for w in weights.values() if w > 0.5)
    extra = {calls}
    return out, total + extra, options.get("tag", "t{i}")


def summarise_{i}(rows):
    counts = Counter(r["kind"] for r in rows if r.get("kind"))
    by_key = defaultdict(list)
    for r in rows:
        by_key[r["key"]].append(r)
    pairs = [(k, len(v)) for k, v in sorted(by_key.items(), key=lambda kv: -len(kv[1]))]
    return counts.most_common(5), pairs[:10], {{k: v for k, v in pairs if v > 1}}
'''


def class_cell(i, rng, known):
    base = rng.choice(known)
    return f'''\
@dataclass
class Record{i}:
    key: str
    value: float = 0.0
    tags: list = field(default_factory=list)
    source: str = str({base})

    def weight(self, factor=1.5):
        return self.value * factor + len(self.tags)

    @property
    def label(self):
        return f"{{self.key}}:{{self.value:.2f}} [{{', '.join(self.tags)}}]"

    @classmethod
    def from_row(cls, row):
        tags = [t.strip() for t in row.get("tags", "").split(",") if t.strip()]
        return cls(row["key"], float(row.get("value", 0)), tags)

    def __lt__(self, other):
        return (self.value, self.key) < (other.value, other.key)


records_{i} = sorted(Record{i}.from_row(r) for r in rows if r.get("key"))
'''


def data_cell(i, rng, known):
    a, b = rng.sample(known, 2) if len(known) > 1 else (known[0], known[0])
    return f'''\
rows = [
    {{"key": f"k{{n % 17}}", "kind": ("a", "b", "c")[n % 3], "value": n * {i} / 7, "tags": "x,y"}}
    for n in range({rng.randint(50, 500)})
    if n % {rng.randint(2, 5)}
]
frame_{i} = pd.DataFrame(rows)
matrix_{i} = np.array([[x * y for x in range(8)] for y in range(8)])
stats_{i} = {{name: (frame_{i}[name].mean() if name in frame_{i} else None) for name in ("value", "n")}}
if {a} is not None and len(rows) > 10:
    base = len(rows) + (lambda q: q * 2)({rng.randint(1, 5)})
else:
    base = 0
path_{i} = Path(os.environ.get("DATA_DIR", ".")) / f"part-{{base}}.json"
with open(os.devnull, "w") as sink:
    json.dump({{"stats": stats_{i}, "other": str({b})}}, sink)
'''


def redefine_cell(i, rng, known):
    # Later cells redefine names that earlier selected cells read, so the
    # fixed-point loop must take further passes to select them.
    target = rng.choice(["base", "rows", "config", "threshold"])
    dep = rng.choice(known)
    return f'''\
try:
    config = {{"threshold": {rng.random():.3f}, "limit": {rng.randint(10, 99)}, "source": str({dep})}}
    threshold = config["threshold"] * (base if isinstance(base, int) else 1)
except (KeyError, TypeError) as error:
    config, threshold = {{}}, 0.5
{target} = {target} if "{target}" in globals() else None
match config:
    case {{"limit": int(limit), **rest}} if limit > 50:
        selection_{i} = [r for r in rows if r["value"] > threshold][:limit]
    case _:
        selection_{i} = rows[:10]
'''


STAGES = 5


def stage_defaults_cell():
    names = " = ".join(f"stage_{j}" for j in range(STAGES + 1))
    return f"# Pipeline stages, refined by later cells.\n{names} = None\n"


def stage_cell(j, i, rng):
    # stage_j is refined from stage_{j+1}, whose refinement comes later in
    # the notebook: each refinement the last cell needs is found one pass
    # after the previous one.
    return f'''\
def refine_{i}(previous, limit={rng.randint(5, 50)}):
    kept = [r for r in rows[:limit] if r.get("value", 0) >= threshold]
    return {{"input": previous, "kept": len(kept), "stage": {j}}}


stage_{j} = refine_{i}(stage_{j + 1})
'''


def last_cell(known):
    picks = ", ".join(known[-40:])
    return f'''\
results = []
for item in ({picks},):
    results.append(type(item).__name__)
final = {{name: count for name, count in Counter(results).items()}}
print(final, threshold, config, base, len(rows), stage_0)
'''


def generate(cells, seed=7):
    rng = random.Random(seed)
    sources = [IMPORTS]
    known = ["os", "np"]
    makers = [helper_cell, class_cell, data_cell, data_cell, redefine_cell]
    stage_at = {cells * 3 // 5 + j * (cells // 15): j for j in range(STAGES)}
    for i in range(1, cells - 1):
        if i == 3:
            sources.append(stage_defaults_cell())
            continue
        if i in stage_at:
            sources.append(stage_cell(stage_at[i], i, rng))
            continue
        maker = makers[i % len(makers)] if i > 2 else data_cell
        sources.append(maker(i, rng, known))
        if maker is helper_cell:
            known += [f"transform_{i}", f"summarise_{i}"]
        elif maker is class_cell:
            known += [f"Record{i}", f"records_{i}"]
        elif maker is data_cell:
            known += [f"frame_{i}", f"matrix_{i}", f"stats_{i}", f"path_{i}"]
        else:
            known += [f"selection_{i}"]
    sources.append(last_cell(known))
    return sources


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()

    sources = generate(args.cells)
    selected = notebook_source_dependencies(sources)

    def parse_all():
        for source in sources:
            ast.parse(source, "<notebook cell>")

    def plan():
        notebook_source_dependencies(sources)

    # Interleaved, so that both see the same machine state.
    parse_times, plan_times = [], []
    for _ in range(args.repeat):
        parse_times.append(timed(parse_all))
        plan_times.append(timed(plan))
    parse_s, plan_s = min(parse_times), min(plan_times)
    lines = sum(s.count("\n") + 1 for s in sources)
    print(f"cells: {len(sources)}  lines: {lines}  selected: {len(selected)}")
    print(f"ast.parse of every cell: {parse_s * 1e3:.2f} ms")
    print(f"notebook_source_dependencies: {plan_s * 1e3:.2f} ms")
    print(f"ratio: {plan_s / parse_s:.3f}")


if __name__ == "__main__":
    main()
