"""The whole ``dornvex report`` command, per stage and per model, next to its
peers in one run (not a test), with each goal's ratio.

    python benchmarks/bench_command.py [DATA] [--models N] [--no-cobra]
        [--no-dask] [--only PART ...] [--model NAME ...]

DATA defaults to ../shared/data.  The parts (``--only`` picks some):

- ``models``: every model of DATA through the command as a user runs it
  (``dornvex report --json MODEL``, a fresh process, the machine's cores for
  the one model), its wall time and the seconds of each stage from the JSON,
  next to the peers in this process: libSBML's bare parse
  (``readSBMLFromFile``) or highspy's bare read (``Highs.readModel``), and
  the native analyses on the same arguments (the five ``dornvex`` calls;
  ``ineq_red`` alone for the bound tightening).  Goals: the bound-tightening
  stage <= 2x ``ineq_red`` on iJO1366, pilot87 and 80bau3b; ``dornvex
  report`` on iJO1366 <= 1.15x (parse + native analyses), shown for
  ``--no-lp`` and for the default report (whose complete answers by LP are
  added to the peer's side as their own seconds); ``--model`` picks models
  by name (iJO1366, 80bau3b, ...).  The bound-tightening stage is also
  timed in this process, best of ``--repeat`` and 5 calls, beside
  ``ineq_red`` (the stage/ineq_red ratio of a warm run, less open to the
  machine's load than one run of the command);
- ``collection``: a generated collection of ``--models`` models (random LPs
  as MPS files and copies of e_coli_core's SBML, in a temporary folder)
  with ``--jobs 1``, ``--jobs 8`` and a local Dask cluster of 8
  single-threaded workers (``--scheduler``; warmed by one run first), the
  runs interleaved, each also on the first 8 models: the difference is the
  throughput once the command has started; the CPU seconds of the command,
  its workers and the cluster per model.  Goals: throughput at ``--jobs
  8`` >= 6.5x ``--jobs 1``; Dask within 10 % of ``--jobs 8``;
- ``fva``: ``--fva`` on iJO1366 and salmonella on one process (``--jobs
  1``), on 8 (one model: its LPs on 8 processes) and over the Dask cluster
  of 8 workers; the stage's seconds and the command's wall time.  Goals: 8
  processes >= 5x one; Dask at least 0.6 parallel efficiency (one process's
  stage time / (8 x Dask's));
- ``cobra``: cobrapy's ``flux_variability_analysis`` (GLPK,
  ``fraction_of_optimum=0``) on 1 and 8 processes against the ``fva``
  part's stage time at the same processes; the ranges compared where both
  have the reaction (ids without ``R_``): sides that differ by more than
  1e-6 relative to max(1, |value|), and the largest difference.  Goal: >=
  5x at 1 and at 8 processes.

Every figure is the best of ``--repeat`` runs; ratios are of one run, on a
machine that other work may share (say so with the figures).  Between the
collection's runs and the ``--fva`` runs the benchmark measures the
machine's own throughput on 8 cores against 1 (``timing.machine_scaling``:
8 copies of a CPU-bound Python loop in fresh processes against one), the
best of those measurements printed as a reference beside the goals (a
virtual machine whose host shares its cores gives much less than 8).  The package's
modules are byte-compiled first, as an installed package has them (an
editable install run with ``PYTHONDONTWRITEBYTECODE`` would otherwise
compile them at every start of the command).
"""

import argparse
import compileall
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dornvex
import systems  # noqa: F401  (makes dornvex_models importable from a source tree)
from dornvex_models import read_model
from dornvex_models.analysis.tightening import bound_tightening
from dornvex_models.cstdout import c_stdout_redirected
from timing import machine_scaling

HERE = Path(__file__).resolve().parent
GOAL_MODELS = ("iJO1366", "pilot87", "80bau3b")
FVA_MODELS = ("iJO1366", "salmonella_consensus_build_1")


def stem(path):
    return Path(path).name.split(".")[0]


def command(args, env=None):
    """(wall seconds, exit code, the JSON document or None) of one run of
    ``dornvex report ARGS`` in a fresh process."""
    start = time.perf_counter()
    result = subprocess.run(
        [sys.executable, "-m", "dornvex_models", "report", *map(str, args)],
        capture_output=True,
        text=True,
        env=env,
    )
    wall = time.perf_counter() - start
    document = None
    if "--json" in args and result.stdout.strip():
        document = json.loads(result.stdout)
    return wall, result.returncode, document


def best(f, repeat):
    out = None
    for _ in range(repeat):
        got = f()
        if out is None or got[0] < out[0]:
            out = got
    return out


def timed(f, repeat=3):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - start)
    return t


def bare_read(path):
    """The peer's read: libSBML's parse of an SBML file, highspy's read of an
    MPS file (seconds)."""
    if path.suffix == ".mps":
        import highspy

        def read():
            h = highspy.Highs()
            h.setOptionValue("output_flag", False)
            with c_stdout_redirected():
                h.readModel(str(path))

        return timed(read), "highspy"
    import libsbml

    return timed(lambda: libsbml.readSBMLFromFile(str(path))), "libSBML"


def native_times(system):
    """(all five native analyses, ineq_red alone) in seconds on the
    arguments the analyses give them."""
    matrix = system.matrix
    echelon = system.echelon_matrix()
    arguments = system.ineq_red_arguments()
    calls = {
        "determinable": lambda: dornvex.extract_determinable_variables(matrix, 1e-9, False),
        "properties": lambda: dornvex.define_constraints_properties(matrix),
        "groups": lambda: dornvex.get_free_variables_groups(matrix),
        "echelon": lambda: dornvex.to_reduced_row_echelon_form(echelon),
        "ineq_red": lambda: dornvex.ineq_red(arguments[0].copy(), *arguments[1:]),
    }
    seconds = {name: timed(call) for name, call in calls.items()}
    return sum(seconds.values()), seconds["ineq_red"]


def data_models(folder):
    for sub in ("metabolic", "netlib"):
        for p in sorted((folder / sub).glob("*")):
            if p.suffix in (".mps", ".xml", ".gz"):
                yield p


def stage_in_process(system, repeat):
    """(the bound-tightening stage, ineq_red) in seconds, each the best of
    max(5, repeat) calls, taken in turn."""
    arguments = system.ineq_red_arguments()
    stage = ineq = float("inf")
    for _ in range(max(5, repeat)):
        stage = min(stage, timed(lambda: bound_tightening(system), 1))
        ineq = min(ineq, timed(lambda: dornvex.ineq_red(arguments[0].copy(), *arguments[1:]), 1))
    return stage, ineq


def part_models(folder, repeat, goals, names=None):
    print("\n== the command per model (a fresh process each, the machine's cores)")
    header = "%-22s %7s %6s %6s %7s %6s %6s %7s %8s %7s %8s %7s %6s"
    print(
        header
        % (
            "model",
            "wall s",
            "read",
            "peer",
            "tight.",
            "echel.",
            "other",
            "answers",
            "native",
            "ineq_red",
            "tight/ir",
            "no-lp s",
            "ratio",
        )
    )
    warm = []
    for path in data_models(folder):
        if names and stem(path) not in names:
            continue
        wall, code, doc = best(lambda: command(["--json", path]), repeat)
        no_lp, _, _ = best(lambda: command(["--json", "--no-lp", path]), repeat)
        if code != 0 or doc is None:
            print("%-22s failed (exit %s)" % (stem(path)[:22], code))
            continue
        seconds = doc["models"][0]["seconds"]
        system = read_model(path)
        with c_stdout_redirected():  # the peers' own output off the table
            peer_read, peer = bare_read(path)
            native, ineq = native_times(system)
        tight = seconds.get("bound_tightening", 0.0)
        other = sum(
            seconds.get(k, 0.0)
            for k in ("determinable_variables", "constraint_properties", "free_variable_groups")
        )
        ratio_no_lp = no_lp / (peer_read + native)
        print(
            "%-22s %7.2f %6.2f %6.2f %7.4f %6.3f %6.3f %7.2f %8.4f %7.4f %8.2f %7.2f %6.2f"
            % (
                stem(path)[:22],
                wall,
                seconds["read"],
                peer_read,
                tight,
                seconds.get("reduced_row_echelon_form", 0.0),
                other,
                seconds.get("answers", 0.0),
                native,
                ineq,
                tight / ineq,
                no_lp,
                ratio_no_lp,
            ),
            flush=True,
        )
        name = stem(path)
        if name in GOAL_MODELS:
            with c_stdout_redirected():
                stage_warm, ineq_warm = stage_in_process(system, repeat)
            warm.append((name, stage_warm, ineq_warm))
            goals.append(
                (
                    "bound-tightening stage / ineq_red, %s" % name,
                    tight / ineq,
                    "<= 2",
                    tight / ineq <= 2,
                )
            )
        if name == "iJO1366":
            answers = seconds.get("answers", 0.0)
            goals.append(
                (
                    "report --no-lp iJO1366 / (%s parse + native analyses)" % peer,
                    ratio_no_lp,
                    "<= 1.15",
                    ratio_no_lp <= 1.15,
                )
            )
            with_lp = wall / (peer_read + native + answers)
            goals.append(
                (
                    "report iJO1366 / (%s parse + native analyses + answers' own s)" % peer,
                    with_lp,
                    "<= 1.15",
                    with_lp <= 1.15,
                )
            )
    for name, stage_warm, ineq_warm in warm:
        print(
            "%-22s bound-tightening stage in this process %.4f s, ineq_red %.4f s: %.2fx"
            % (name, stage_warm, ineq_warm, stage_warm / ineq_warm)
        )
        goals.append(
            (
                "bound-tightening stage / ineq_red in this process, %s" % name,
                stage_warm / ineq_warm,
                "<= 2",
                stage_warm / ineq_warm <= 2,
            )
        )


def write_collection(folder, count, data):
    """``count`` models: random LPs as free MPS (most) and copies of
    e_coli_core's SBML (one in four, where DATA has it)."""
    rng = np.random.default_rng(7)
    sbml = data / "metabolic" / "e_coli_core.xml"
    paths = []
    for i in range(count):
        if i % 4 == 3 and sbml.exists():
            target = folder / ("m%03d.xml" % i)
            shutil.copyfile(sbml, target)
            paths.append(target)
            continue
        m = int(rng.integers(40, 400))
        n = int(rng.integers(m, 3 * m))
        lines = ["NAME g%d" % i, "ROWS", " N obj"]
        lines += [" %s r%d" % ("E" if k % 3 == 0 else "L", k) for k in range(m)]
        lines.append("COLUMNS")
        for j in range(n):
            rows = rng.choice(m, size=int(rng.integers(1, 5)), replace=False)
            lines += [
                " x%d r%d %d" % (j, r, int(rng.integers(1, 6)) * rng.choice([-1, 1])) for r in rows
            ]
        lines.append("RHS")
        lines += [" rhs r%d %d" % (k, int(rng.integers(0, 10))) for k in range(m)]
        lines.append("BOUNDS")
        for j in range(n):
            lines += [
                " LO b x%d %d" % (j, -int(rng.integers(0, 20))),
                " UP b x%d %d" % (j, int(rng.integers(1, 20))),
            ]
        lines.append("ENDATA")
        target = folder / ("m%03d.mps" % i)
        target.write_text("\n".join(lines) + "\n")
        paths.append(target)
    return paths


def comparable(lines):
    out = []
    for line in sorted(lines, key=lambda t: t["file"]):
        if not line.get("ok"):
            out.append((line["file"], line.get("error")))
            continue
        s = dict(line["summary"])
        s.pop("seconds", None)
        answers = s.get("answers") or {}
        for value in answers.values():
            if isinstance(value, dict):
                value.pop("seconds", None)
        out.append((line["file"], json.dumps(s, sort_keys=True)))
    return out


class ProcessCluster:
    """A Dask cluster as a user starts one: a scheduler and ``workers``
    single-threaded workers, each a process of its own on 127.0.0.1
    (``dask scheduler``, ``dask worker``), children of this process.  A
    ``LocalCluster`` would run its scheduler in this process, beside the
    measuring; 8-model runs took 1.2 to 1.4 times as long on it."""

    def __init__(self, workers):
        from distributed import Client

        self.folder = tempfile.mkdtemp(prefix="dornvex-bench-cluster-")
        info = Path(self.folder) / "scheduler.json"
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        self.processes = [
            subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                 "--port", "0", "--no-dashboard", "--scheduler-file", str(info)],
                **quiet,
            )
        ]  # fmt: skip
        deadline = time.monotonic() + 60
        while not (info.exists() and info.read_text().strip().endswith("}")):
            if time.monotonic() > deadline:
                self.close()
                raise RuntimeError("the benchmark's Dask scheduler did not start")
            time.sleep(0.1)
        self.scheduler_address = json.loads(info.read_text())["address"]
        self.processes.append(
            subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", self.scheduler_address,
                 "--nworkers", str(workers), "--nthreads", "1", "--no-dashboard",
                 "--host", "127.0.0.1"],
                **quiet,
            )
        )  # fmt: skip
        try:
            with Client(self.scheduler_address, set_as_default=False) as client:
                client.wait_for_workers(workers, timeout=120)
        except BaseException:
            self.close()
            raise

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(self.folder, ignore_errors=True)


def _cluster_cpu():
    """CPU seconds of this process and of its living descendants (the
    cluster's scheduler and workers and the worker processes they keep), by
    pid."""
    import psutil

    seconds = {}
    for p in [psutil.Process(), *psutil.Process().children(recursive=True)]:
        try:
            t = p.cpu_times()
            seconds[p.pid] = t.user + t.system
        except psutil.Error:
            pass
    return seconds


def collection_run(args, jsonl, cluster=False):
    """(wall s, exit code, the JSON lines, CPU s) of one run of the command
    on a collection: the CPU of the command and its workers, and with
    ``cluster`` that of the Dask cluster's processes meanwhile."""
    if os.path.exists(jsonl):
        os.unlink(jsonl)
    before = _cluster_cpu() if cluster else {}
    children = os.times()
    wall, code, _ = command(["--jsonl", jsonl, *args])
    after_children = os.times()
    cpu = sum(after_children[2:4]) - sum(children[2:4])
    if cluster:
        after = _cluster_cpu()
        cpu += sum(t - before.get(pid, 0.0) for pid, t in after.items())
    with open(jsonl) as f:
        lines = [json.loads(t) for t in f if t.strip()]
    return wall, code, lines, cpu


#: models of the short runs that tell the command's fixed cost (one per worker)
FEW = 8


class Machine:
    """The machine's own throughput on 8 cores against 1 (``machine_scaling``),
    measured between the runs of a part: like the runs, the best of its
    measurements, taken of the one process and of the 8 apart."""

    def __init__(self):
        self.one = self.together = float("inf")

    def measure(self):
        one, together, _ = machine_scaling(8)
        self.one, self.together = min(self.one, one), min(self.together, together)

    def report(self, part, goals):
        one, together = self.one, self.together
        ratio = 8 * one / together
        print(
            "the machine meanwhile: one CPU-bound Python process %.2f s, 8 at once %.2f s:"
            " %.2fx the throughput of one (each the best over %s)" % (one, together, ratio, part)
        )
        goals.append(("the machine's own throughput, 8 processes / 1 (%s)" % part, ratio, "", None))


def part_collection(folder, count, repeat, cluster, goals):
    """The collection at --jobs 1, --jobs 8 and on the Dask cluster, the runs
    interleaved (best of ``repeat`` each), and the same ways on its first
    ``FEW`` models: the difference is the throughput once the command has
    started (its start, imports and workers cost the same at every size)."""
    print("\n== a generated collection of %d models" % count)
    print("load average before: %.1f %.1f %.1f" % os.getloadavg())
    with tempfile.TemporaryDirectory() as tmp:
        paths = write_collection(Path(tmp), count, folder)
        jsonl = os.path.join(tmp, "run.jsonl")
        ways = [("--jobs 1", ["--jobs", "1"]), ("--jobs 8", ["--jobs", "8"])]
        dask = "Dask, 8 workers x 1 thread"
        if cluster is not None:
            ways.append((dask, ["--scheduler", cluster.scheduler_address]))
            first, _, _, _ = collection_run(ways[-1][1] + paths[:FEW], jsonl, True)
            print("(the cluster's first run, its workers importing dornvex: %.2f s)" % first)
        inf = float("inf")
        walls = {(name, n): inf for name, _ in ways for n in (FEW, count)}
        cpus, results, codes = {}, {}, {}
        machine = Machine()
        for _ in range(repeat):
            machine.measure()
            for name, extra in ways:
                for n in (FEW, count):
                    wall, code, lines, cpu = collection_run(
                        [*extra, *paths[:n]], jsonl, name == dask
                    )
                    if wall < walls[name, n]:
                        walls[name, n] = wall
                        if n == count:
                            cpus[name], results[name], codes[name] = cpu, comparable(lines), code
        for name, _ in ways:
            wall, few = walls[name, count], walls[name, FEW]
            print(
                "%-28s %7.2f s  %6.1f models/s  (%d models: %5.2f s; after them %6.1f models/s)"
                "  CPU %5.1f ms/model  exit %d"
                % (
                    name,
                    wall,
                    count / wall,
                    FEW,
                    few,
                    # nan where the short run was the slower (a tiny collection)
                    (count - FEW) / (wall - few) if wall > few else float("nan"),
                    1000 * cpus[name] / count,
                    codes[name],
                ),
                flush=True,
            )
        print("load average after: %.1f %.1f %.1f" % os.getloadavg())
        machine.report("the collection's runs", goals)
        same = all(results[n] == results["--jobs 1"] for n in results)
        print("results equal in every way: %s" % ("yes" if same else "NO"))

        def steady(name):
            seconds = walls[name, count] - walls[name, FEW]
            return seconds if seconds > 0 else float("nan")

        ratio = walls["--jobs 1", count] / walls["--jobs 8", count]
        goals.append(("collection throughput --jobs 8 / --jobs 1", ratio, ">= 6.5", ratio >= 6.5))
        ratio = steady("--jobs 1") / steady("--jobs 8")
        goals.append(
            (
                "the same once started (beyond the first %d models)" % FEW,
                ratio,
                ">= 6.5",
                ratio >= 6.5,
            )
        )
        if cluster is not None:
            d = walls[dask, count] / walls["--jobs 8", count]
            goals.append(("collection wall Dask 8 / --jobs 8", d, "<= 1.10", d <= 1.10))
            d = steady(dask) / steady("--jobs 8")
            goals.append(("the same once started", d, "<= 1.10", d <= 1.10))


def fva_run(args, repeat):
    wall, _code, doc = best(
        lambda: command(["--json", "--fva", "--only", "tightening", *args]), repeat
    )
    model = doc["models"][0] if doc else {}
    return wall, model.get("seconds", {}).get("fva", float("nan")), model


def part_fva(folder, repeat, cluster, goals, stage_times):
    print("\n== --fva (stage s / command wall s)")
    machine = Machine()
    machine.measure()
    for name in FVA_MODELS:
        path = next((p for p in data_models(folder) if stem(p) == name), None)
        if path is None:
            continue
        runs = {
            "1 process": fva_run(["--jobs", "1", path], repeat),
            "8 processes": fva_run(["--jobs", "8", path], repeat),
        }
        if cluster is not None:
            runs["Dask 8 workers"] = fva_run(
                ["--scheduler", cluster.scheduler_address, path], repeat
            )
        for way, (wall, stage, model) in runs.items():
            fva = model.get("fva", {})
            print(
                "%-30s %-15s stage %6.2f s  wall %6.2f s  LPs %5s  skipped %5s  jobs %s"
                % (
                    name[:30],
                    way,
                    stage,
                    wall,
                    fva.get("lps"),
                    fva.get("skipped_sides"),
                    fva.get("jobs"),
                ),
                flush=True,
            )
        stage_times[name] = runs
        machine.measure()
        one, eight = runs["1 process"][1], runs["8 processes"][1]
        worst = max(
            abs(a - b) / max(1.0, abs(a))
            for key in ("minimum", "maximum")
            for a, b in zip(runs["1 process"][2]["fva"][key], runs["8 processes"][2]["fva"][key])
            if isinstance(a, float) and isinstance(b, float) and np.isfinite(a) and np.isfinite(b)
        )
        print("  1 against 8 processes: largest relative difference of a side %.2g" % worst)
        if name == "iJO1366":
            goals.append(
                ("--fva stage, iJO1366, 8 processes / 1", one / eight, ">= 5", one / eight >= 5)
            )
            w1, w8 = runs["1 process"][0], runs["8 processes"][0]
            goals.append(
                (
                    "--fva command wall, iJO1366, 8 / 1 (reading serial)",
                    w1 / w8,
                    ">= 5",
                    w1 / w8 >= 5,
                )
            )
            if cluster is not None:
                eff = one / (8 * runs["Dask 8 workers"][1])
                goals.append(
                    ("--fva over Dask 8 workers, parallel efficiency", eff, ">= 0.6", eff >= 0.6)
                )

    machine.report("the --fva runs", goals)


def part_cobra(folder, goals, stage_times):
    try:
        import cobra
        from cobra.flux_analysis import flux_variability_analysis
    except ImportError:
        print("\ncobrapy not installed: the comparison is skipped")
        return
    logging.getLogger("cobra").setLevel(logging.ERROR)
    print("\n== cobrapy flux_variability_analysis (GLPK, fraction_of_optimum=0) against --fva")
    for name in FVA_MODELS:
        path = next((p for p in data_models(folder) if stem(p) == name), None)
        if path is None or name not in stage_times:
            continue
        model = cobra.io.read_sbml_model(str(path))
        model.solver = "glpk"
        for processes, way in ((1, "1 process"), (8, "8 processes")):
            start = time.perf_counter()
            frame = flux_variability_analysis(model, fraction_of_optimum=0.0, processes=processes)
            theirs = time.perf_counter() - start
            _wall, stage, ours = stage_times[name][way]
            names = ours["bound_tightening"]["bounds"]["variable"]
            index = {(n[2:] if n.startswith("R_") else n): k for k, n in enumerate(names)}
            worst, beyond, sides = 0.0, 0, 0
            for rid, row in frame.iterrows():
                k = index.get(rid)
                if k is None:
                    continue
                for side in ("minimum", "maximum"):
                    mine = ours["fva"][side][k]
                    if not isinstance(mine, float):
                        continue
                    rel = abs(row[side] - mine) / max(1.0, abs(row[side]))
                    worst = max(worst, rel)
                    beyond += rel > 1e-6
                    sides += 1
            ratio = theirs / stage
            print(
                "%-30s %-12s cobrapy %6.2f s  dornvex stage %6.2f s  ratio %5.1f  "
                "sides compared %d, beyond 1e-6: %d (largest %.2g)"
                % (name[:30], way, theirs, stage, ratio, sides, beyond, worst),
                flush=True,
            )
            goals.append(("--fva / cobrapy GLPK, %s, %s" % (name, way), ratio, ">= 5", ratio >= 5))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", nargs="?", default=str(HERE.parent.parent / "shared" / "data"))
    parser.add_argument("--models", type=int, default=200, help="of the generated collection")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--no-cobra", action="store_true")
    parser.add_argument("--no-dask", action="store_true")
    parser.add_argument(
        "--only", nargs="+", choices=("models", "collection", "fva", "cobra"), default=None
    )
    parser.add_argument("--model", nargs="+", default=None, help="the models part's models")
    args = parser.parse_args()
    # as installed: the command then starts without compiling the package
    package = sys.modules["dornvex_models"].__file__
    compileall.compile_dir(os.path.dirname(package), quiet=1)
    folder = Path(args.data)
    wanted = set(args.only or ("models", "collection", "fva", "cobra"))
    if args.no_cobra:
        wanted.discard("cobra")
    if "cobra" in wanted:
        wanted.add("fva")
    print(
        "%s, %d cores (nproc), load average %s"
        % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), os.getloadavg())
    )
    goals = []
    stage_times = {}
    cluster = None
    if not args.no_dask and wanted & {"collection", "fva"}:
        cluster = ProcessCluster(8)
    try:
        if "models" in wanted:
            part_models(folder, args.repeat, goals, args.model)
        if "collection" in wanted:
            part_collection(folder, args.models, args.repeat, cluster, goals)
        if "fva" in wanted:
            part_fva(folder, args.repeat, cluster, goals, stage_times)
        if "cobra" in wanted:
            part_cobra(folder, goals, stage_times)
    finally:
        if cluster is not None:
            cluster.close()
    print("\n== goals")
    for text, value, goal, met in goals:
        if met is None:  # a reference measured in the same run, not a goal
            print("%-70s %7.2f  (reference)" % (text, value))
            continue
        print("%-70s %7.2f  goal %-7s %s" % (text, value, goal, "met" if met else "NOT met"))


if __name__ == "__main__":
    main()
