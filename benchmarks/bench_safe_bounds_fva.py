"""Safe bounds, tightness and FVA on the public models (not a test).

Columns: viol.exp / viol.f32: bound sides where the exported / the raw
float32 bounds exclude an LP solution (by more than 1e-9 relative);
widened: sides the float64 proof moved beyond the 4-ulp margin; share%:
width removed by propagation / width removed by the LPs (finite bounds);
finite, fixed: by propagation / by LP; ineq_red s, LPs s and their ratio;
obj.ok: the written MPS model has the original's optimal objective.

For every model under ../shared/data (or the folder given as the first
argument):

1. validity: every exported bound contains the variable's exact LP range
   (minimum and maximum by HiGHS); the raw float32 result of ineq_red is
   checked the same way, for comparison;
2. the MPS models written by ``tighten`` (LP models: the same) have the
   same optimal objective as the original within HiGHS' own primal
   feasibility tolerance (relative difference <= 1e-7: tighter valid
   bounds cut off part of the region that tolerance lets a solution lie
   in, so the optimum may move by that much; boeing1 moves by 1.0e-9) and
   are never infeasible;
3. tightness: how much of the width the LPs remove the propagation removes,
   infinite bounds made finite, variables fixed by both; time of ineq_red
   against the LPs;
4. for e_coli_core, iJO1366 and salmonella: cobrapy's
   flux_variability_analysis (fraction_of_optimum=0, GLPK, the same number
   of processes) against ``dornvex_models.analysis.fva.variability``: the same minima
   and maxima within 1e-6 relative, and the time ratio.

Run: ``python benchmarks/bench_safe_bounds_fva.py [DATA] [--jobs N] [--no-cobra]``.
"""

import argparse
import logging
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import dornvex
import dornvex_models as dm
from dornvex_models.analysis.fva import VIOLATION_TOLERANCE, variability
from dornvex_models.formats import write_tightened

COBRA_MODELS = ("e_coli_core", "iJO1366", "salmonella_consensus_build_1")


def models(folder):
    for sub in ("netlib", "metabolic"):
        for p in sorted((folder / sub).glob("*")):
            if p.suffix in (".mps", ".xml", ".gz"):
                yield p


def violations(lower, upper, fmin, fmax):
    with np.errstate(invalid="ignore"):
        below = fmin < lower - VIOLATION_TOLERANCE * np.fmax(1, np.abs(fmin))
        above = fmax > upper + VIOLATION_TOLERANCE * np.fmax(1, np.abs(fmax))
    return int(np.count_nonzero(below) + np.count_nonzero(above))


def lp_objective(path):
    import highspy

    from dornvex_models.cstdout import c_stdout_redirected
    from dornvex_models.formats.files import plain_copy

    with tempfile.TemporaryDirectory() as tmp, c_stdout_redirected():
        plain = plain_copy(path, tmp)
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        h.readModel(plain)
        h.run()
        return h.modelStatusToString(h.getModelStatus()), h.getInfo().objective_function_value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument(
        "data", nargs="?", default=str(Path(__file__).resolve().parents[2] / "shared" / "data")
    )
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--no-cobra", action="store_true")
    parser.add_argument("--only", nargs="+", default=None, help="model file names to run")
    parser.add_argument("--time-limit", type=float, default=600.0, help="of the LPs per model (s)")
    args = parser.parse_args()
    folder = Path(args.data)
    if not folder.is_dir():
        sys.exit("no data folder %s" % folder)
    print("validity and tightness (FVA with %d processes)" % args.jobs)
    header = "%-28s %6s %6s %9s %9s %7s %7s %9s %9s %9s %9s %8s %8s" % (
        "model",
        "vars",
        "LPs",
        "viol.exp",
        "viol.f32",
        "widened",
        "share%",
        "finite",
        "fixed",
        "ineq_red s",
        "LPs s",
        "LP/ineq",
        "obj.ok",
    )
    print(header)
    total_violations = 0
    fva_results = {}
    for path in models(folder):
        if args.only and path.name.split(".")[0] not in args.only:
            continue
        system = dm.read_model(path)
        a = dm.analyse(system, stages=["bound tightening"])
        arguments = system.ineq_red_arguments()
        start = time.perf_counter()
        dornvex.ineq_red(*arguments)
        t_ineq = time.perf_counter() - start
        start = time.perf_counter()
        fva = variability(system, jobs=args.jobs, time_limit=args.time_limit)
        t_fva = time.perf_counter() - start
        # a side beyond the exported bounds is solved again from scratch
        fva.recheck(system, a.tightening.exported.lower, a.tightening.exported.upper)
        fva_results[path.name.split(".")[0]] = (system, fva, t_fva)
        e = a.tightening.exported
        v_exp = violations(e.lower, e.upper, fva.minimum, fva.maximum)
        v_raw = violations(e.float32_lower, e.float32_upper, fva.minimum, fva.maximum)
        total_violations += v_exp
        comparison = fva.compare(a.tightening)
        share = comparison["share_of_width"]
        obj = "-"
        if system.format == "mps":
            with tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "out.mps")
                write_tightened(path, system, e, out)
                (s0, v0), (s1, v1) = lp_objective(path), lp_objective(out)
                ok = s0 == s1 == "Optimal" and abs(v0 - v1) <= 1e-7 * max(1.0, abs(v0))
                obj = "yes" if ok else "NO (%s %r / %s %r)" % (s0, v0, s1, v1)
        if fva.status != "optimal":
            obj = fva.status + "; " + obj
        print(
            "%-28s %6d %6d %9d %9d %7d %7s %9s %9s %9.4f %9.2f %8.0f %8s"
            % (
                path.name[:28],
                system.columns,
                fva.lps,
                v_exp,
                v_raw,
                e.widened_by_proof,
                "-" if share is None else "%.1f" % (100 * share),
                "%d/%d"
                % (
                    comparison["infinite_sides_made_finite_by_propagation"],
                    comparison["infinite_sides_made_finite_by_lp"],
                ),
                "%d/%d" % (comparison["fixed_by_both"], comparison["fixed_by_lp"]),
                t_ineq,
                t_fva,
                t_fva / max(t_ineq, 1e-9),
                obj,
            ),
            flush=True,
        )
    print("violations of the exported bounds in all: %d" % total_violations)
    if args.no_cobra:
        return
    try:
        import cobra
        from cobra.flux_analysis import flux_variability_analysis

        logging.getLogger("cobra").setLevel(logging.ERROR)
    except ImportError:
        print("cobrapy not installed: pip install cobra (the comparison is skipped)")
        return
    print(
        "\ncobrapy flux_variability_analysis (GLPK, fraction_of_optimum=0, %d processes)"
        % args.jobs
    )
    print(
        "%-28s %9s %9s %7s %10s %10s %7s %6s"
        % ("model", "cobrapy s", "dornvex s", "ratio", "max rel.", "max abs.", ">1e-6", "LPs")
    )
    for name in COBRA_MODELS:
        path = next((p for p in models(folder) if p.name.startswith(name)), None)
        if path is None or (args.only and name not in args.only):
            continue
        model = cobra.io.read_sbml_model(str(path))
        model.solver = "glpk"
        start = time.perf_counter()
        frame = flux_variability_analysis(model, fraction_of_optimum=0.0, processes=args.jobs)
        t_cobra = time.perf_counter() - start
        # the same model as cobrapy holds it
        ours = dm.from_cobra(model)
        start = time.perf_counter()
        fva = variability(ours, jobs=args.jobs)
        t_ours = time.perf_counter() - start
        index = {n: k for k, n in enumerate(ours.column_names)}
        worst, absolute, beyond = 0.0, 0.0, 0
        for rid, row in frame.iterrows():
            k = index[rid]
            for theirs, mine in (
                (row["minimum"], fva.minimum[k]),
                (row["maximum"], fva.maximum[k]),
            ):
                rel = abs(theirs - mine) / max(1.0, abs(theirs))
                worst = max(worst, rel)
                absolute = max(absolute, abs(theirs - mine))
                beyond += rel > 1e-6
        print(
            "%-28s %9.2f %9.2f %7.1f %10.2e %10.2e %7d %6d"
            % (name[:28], t_cobra, t_ours, t_cobra / t_ours, worst, absolute, beyond, fva.lps),
            flush=True,
        )


if __name__ == "__main__":
    main()
