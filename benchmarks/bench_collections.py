"""Wall time of a collection run three ways, side by side in one run:
``dornvex report --jobs 1``, ``--jobs 2``, and ``--scheduler`` on a local
Dask cluster of two single-threaded worker processes; the difference to
``--jobs 2`` divided by the models is what the scheduler costs per model.
Then ``--fva`` on iJO1366: its LPs in one process against split over the
two Dask workers.

    python benchmarks/bench_collections.py [DATA_DIR] [--repeat N]

DATA_DIR defaults to ../shared/data (its metabolic/ and netlib/ models).
Each way runs the command as a user would (a fresh process, every model in
its own worker process); the cluster is started once, before the timings.
The results of the three ways are checked to be equal (times left out).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def run(args, jsonl):
    if os.path.exists(jsonl):
        os.unlink(jsonl)
    start = time.perf_counter()
    result = subprocess.run(
        [sys.executable, "-m", "dornvex_models", "report", "--jsonl", jsonl, *args],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    seconds = time.perf_counter() - start
    with open(jsonl) as f:
        lines = [json.loads(t) for t in f if t.strip()]
    return seconds, result.returncode, lines


def comparable(lines):
    out = []
    for line in lines:
        if not line["ok"]:
            out.append((line["file"], line["error"]))
            continue
        s = dict(line["summary"])
        s.pop("seconds", None)
        if s.get("fva"):
            s["fva"] = {
                k: v
                for k, v in s["fva"].items()
                if k not in ("minimum", "maximum", "lps", "skipped_sides", "jobs", "comparison")
            }
        out.append((line["file"], json.dumps(s, sort_keys=True)))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data", nargs="?", default=str(HERE.parent.parent / "shared" / "data"))
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--no-fva", action="store_true")
    args = parser.parse_args()
    data = Path(args.data)
    models = sorted(str(p) for p in (data / "metabolic").iterdir() if p.name != "SOURCES.md")
    models += sorted(str(p) for p in (data / "netlib").iterdir())
    from distributed import LocalCluster

    with (
        tempfile.TemporaryDirectory() as tmp,
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        ) as cluster,
    ):
        jsonl = os.path.join(tmp, "run.jsonl")
        ways = [
            ("--jobs 1", ["--jobs", "1"]),
            ("--jobs 2", ["--jobs", "2"]),
            ("Dask, 2 workers x 1 thread", ["--scheduler", cluster.scheduler_address]),
        ]
        times, results = {}, {}
        for _ in range(args.repeat):
            for name, extra in ways:
                seconds, _code, lines = run(extra + models, jsonl)
                times[name] = min(times.get(name, float("inf")), seconds)
                results[name] = comparable(lines)
        print("%d models from %s (best of %d)" % (len(models), data, args.repeat))
        print("%-30s %10s %10s" % ("way", "wall (s)", "vs jobs 2"))
        for name, _ in ways:
            print("%-30s %10.2f %10.2f" % (name, times[name], times[name] / times["--jobs 2"]))
        cost = (times[ways[2][0]] - times["--jobs 2"]) / len(models)
        print("scheduler cost per model against --jobs 2: %+.3f s" % cost)
        same = all(results[n] == results["--jobs 1"] for n, _ in ways)
        print("results equal in the three ways: %s" % ("yes" if same else "NO"))
        if args.no_fva:
            return
        ijo = str(data / "metabolic" / "iJO1366.xml.gz")
        base = ["--fva", "--only", "tightening", ijo]
        one, _, a = run(["--jobs", "1", *base], jsonl)
        two, _, b = run(["--scheduler", cluster.scheduler_address, *base], jsonl)
        fa, fb = a[0]["summary"]["fva"], b[0]["summary"]["fva"]
        worst = max(
            abs(x - y) / max(1.0, abs(x))
            for key in ("minimum", "maximum")
            for x, y in zip(fa[key], fb[key])
            if isinstance(x, float) and isinstance(y, float)
        )
        print(
            "--fva on iJO1366: one process %.2f s, two Dask workers %.2f s (ratio %.2f); "
            "largest relative difference of the ranges %.2g; violations %s / %s"
            % (
                one,
                two,
                one / two,
                worst,
                fa["comparison"]["violations"],
                fb["comparison"]["violations"],
            )
        )


if __name__ == "__main__":
    main()
