"""The structural answers by LP against cobrapy, on the public metabolic models
(not a test).

For every metabolic model under ../shared/data/metabolic (the legacy/ ones
too, where both dornvex's reader and cobrapy read them), in one run:

- blocked: the complete blocked set of ``answers.blocked_and_fixed`` next to
  cobrapy's ``find_blocked_reactions`` (default solver, ``open_exchanges=
  False``: the model's own exchange bounds, as ours; a reaction the file
  marks irreversible and gives no bounds kept irreversible, as dornvex's
  reader reads it, where cobrapy would default it to -1000), compared as sets of
  reaction ids (dornvex keeps SBML's ``R_`` prefix, stripped here) over the
  reactions both readers have: cobrapy adds an exchange reaction for each
  boundary species, which dornvex's reader leaves out with the species
  (counted in "added");
- the time of each answer: propagation (``bound_tightening``), blocked and
  fixed with propagation's bounds (``b+f``) and without (``b+f alone``),
  unbounded, universally blocked, flux cycles, mass conservation and
  conservation relations;
- the ratios: cobrapy's ``find_blocked_reactions`` and
  ``flux_variability_analysis`` (fraction_of_optimum=0) over ours, with
  cobrapy on 1 process and, where nproc >= 8, on 8; ours always runs in one
  process.  "blocked/ours" compares with propagation plus ``b+f``, "alone"
  with ``b+f alone``.

With ``--netlib``: on the Netlib LPs under ../shared/data/netlib, the fixed
set of ``blocked_and_fixed`` against the one a full FVA
(``dornvex_models.analysis.fva.variability``) gives with the same zero tolerance.

Run: ``python benchmarks/bench_answers.py [DATA] [--repeat N] [--netlib] [--model NAME ...]``.
"""

import argparse
import logging
import os
import sys
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systems  # noqa: F401  (makes dornvex_models importable from a source tree)
from dornvex_models import ModelReadError, read_model
from dornvex_models.analysis import answers, bound_tightening
from timing import best_of


def bare(name):
    return name[2:] if name.startswith("R_") else name


def metabolic_models(folder):
    base = folder / "metabolic"
    for p in sorted(base.glob("*")) + sorted((base / "legacy").glob("*")):
        if p.suffix in (".xml", ".gz"):
            yield p


def cobra_model(path):
    import cobra

    logging.getLogger("cobra").setLevel(logging.ERROR)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return cobra.io.read_sbml_model(str(path))


def keep_irreversible(model, path, system):
    """cobrapy reads a reaction the file gives no bounds for as -1000 to
    1000 even where the file says ``reversible="false"``; dornvex's reader
    keeps it irreversible (lower bound 0).  For a like-for-like comparison
    cobrapy's lower bound is set to 0 on those reactions (where dornvex has
    0 and cobrapy a negative bound); returns how many."""
    import libsbml

    document = libsbml.readSBMLFromFile(str(path))
    irreversible = {
        bare(r.getId())
        for r in document.getModel().getListOfReactions()
        if r.isSetReversible() and not r.getReversible()
    }
    lower = {bare(n): lo for n, lo in zip(system.column_names, system.file_bounds()[:, 0])}
    changed = 0
    for reaction in model.reactions:
        if reaction.id in irreversible and lower.get(reaction.id) == 0 and reaction.lower_bound < 0:
            reaction.lower_bound = 0.0
            changed += 1
    return changed


def ours(system, repeat):
    """The times (s) of each answer and the results, best of ``repeat``."""
    times, out = {}, {}
    times["propagation"], tightening = best_of(lambda: bound_tightening(system), repeat)
    bounds = tightening.float32_after
    runs = {
        "b+f": lambda: answers.blocked_and_fixed(system, bounds),
        "b+f alone": lambda: answers.blocked_and_fixed(system),
        "unbounded": lambda: answers.unbounded_variables(system, bounds),
        "universal": lambda: answers.universally_blocked(system),
        "cycles": lambda: answers.flux_cycles(system),
        "consistency": lambda: answers.stoichiometric_consistency(system),
        "relations": lambda: answers.conservation_relations(system),
    }
    for key, f in runs.items():
        times[key], out[key] = best_of(f, repeat)
    return times, out


def cobra_times(model, processes, repeat):
    from cobra.flux_analysis import find_blocked_reactions, flux_variability_analysis

    t_blocked, blocked = best_of(lambda: find_blocked_reactions(model, processes=processes), repeat)
    t_fva, _ = best_of(
        lambda: flux_variability_analysis(model, fraction_of_optimum=0.0, processes=processes),
        repeat,
    )
    return t_blocked, t_fva, set(blocked)


def metabolic(folder, repeat, cobra_repeat, only=()):
    cores = os.cpu_count() or 1
    process_counts = [1] + ([8] if cores >= 8 else [])
    print("nproc = %d; ours: 1 process; cobrapy: %s processes" % (cores, process_counts))
    print(
        "%-34s %7s %7s %6s %6s | %s"
        % ("model", "ours", "cobra", "equal", "added", "times (s) and ratios")
    )
    for path in metabolic_models(folder):
        label = str(path.relative_to(folder / "metabolic"))
        if only and path.name.split(".")[0] not in only:
            continue
        try:
            system = read_model(path)
        except ModelReadError as e:
            print("%-34s dornvex cannot read it: %s" % (label, e.reason))
            continue
        try:
            model = cobra_model(path)
        except Exception as e:
            print("%-34s cobrapy cannot read it: %s" % (label, e))
            continue
        kept = keep_irreversible(model, path, system)
        if kept:
            print(
                "%-34s   cobrapy's bounds: %d irreversible reactions without bounds in the file"
                " kept irreversible, as dornvex reads them" % ("", kept)
            )
        times, out = ours(system, repeat)
        blocked = {bare(n) for n in out["b+f"].blocked.names}
        alone = {bare(n) for n in out["b+f alone"].blocked.names}
        common = {bare(n) for n in system.column_names}
        ratios = []
        theirs = set()
        for processes in process_counts:
            t_blocked, t_fva, theirs = cobra_times(model, processes, cobra_repeat)
            with_prop = times["propagation"] + times["b+f"]
            ratios.append(
                "cobra %dp: blocked %.2fs = %.1fx ours (%.1fx alone), fva %.2fs = %.1fx"
                % (
                    processes,
                    t_blocked,
                    t_blocked / with_prop,
                    t_blocked / times["b+f alone"],
                    t_fva,
                    t_fva / with_prop,
                )
            )
        equal = (theirs & common) == blocked == alone
        print(
            "%-34s %7d %7d %6s %6d | %s"
            % (
                label,
                len(blocked),
                len(theirs & common),
                equal,
                len(theirs - common),
                "  ".join("%s %.3f" % (k, v) for k, v in times.items()),
            )
        )
        for line in ratios:
            print("%-34s   %s" % ("", line))
        b, c = out["b+f"], out["consistency"]
        print(
            "%-34s   fixed %d, unbounded %d/%d, universally blocked %d, cycles %d, "
            "consistent %s (%d unconserved), relations %d; LPs: b+f %d, alone %d"
            % (
                "",
                b.fixed.count,
                out["unbounded"].above.count,
                out["unbounded"].below.count,
                out["universal"].count,
                out["cycles"].count,
                c.consistent,
                c.unconserved.count,
                out["relations"].count,
                b.lps,
                out["b+f alone"].lps,
            )
        )
        if not equal:
            print("%-34s   only cobrapy: %s" % ("", sorted((theirs & common) - blocked)[:10]))
            print("%-34s   only ours: %s" % ("", sorted(blocked - theirs)[:10]))


def netlib(folder):
    from dornvex_models.analysis.fva import variability

    print(
        "Netlib: fixed set of blocked_and_fixed against a full FVA, zero tolerance %g"
        % answers.ZERO_TOLERANCE
    )
    for path in sorted((folder / "netlib").glob("*.mps")):
        system = read_model(path)
        bounds = bound_tightening(system).float32_after
        result = answers.blocked_and_fixed(system, bounds)
        fva = variability(system, jobs=min(8, os.cpu_count() or 1))
        lo, hi = fva.minimum, fva.maximum
        with np.errstate(invalid="ignore"):
            width = hi - lo
            fixed = np.isfinite(width) & (
                width <= answers.ZERO_TOLERANCE * np.fmax(1.0, np.fmin(np.abs(lo), np.abs(hi)))
            )
        file_bounds = system.file_bounds()
        fixed |= file_bounds[:, 0] == file_bounds[:, 1]
        theirs = {system.column_names[j] for j in np.flatnonzero(fixed)}
        print(
            "%-12s variables %6d  fixed %5d  fva %5d  equal %-5s  LPs %4d (%.2fs)  fva LPs %d"
            % (
                path.name,
                system.columns,
                result.fixed.count,
                len(theirs),
                set(result.fixed.names) == theirs,
                result.lps,
                result.seconds,
                fva.lps,
            )
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "data", nargs="?", default=str(Path(__file__).resolve().parents[2] / "shared" / "data")
    )
    parser.add_argument("--repeat", type=int, default=3, help="timed calls of ours")
    parser.add_argument("--cobra-repeat", type=int, default=1, help="timed calls of cobrapy's")
    parser.add_argument("--netlib", action="store_true", help="the Netlib fixed sets against FVA")
    parser.add_argument("--model", nargs="*", default=(), help="only the models of these names")
    args = parser.parse_args()
    folder = Path(args.data)
    if args.netlib:
        netlib(folder)
    else:
        metabolic(folder, args.repeat, args.cobra_repeat, args.model)


if __name__ == "__main__":
    main()
