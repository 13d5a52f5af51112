"""The text report of the ``dornvex`` command: one rich table per model."""

from .safe_text import rich_markup


def _range(stats):
    if stats["min"] is None:
        return "none"
    return "%d-%d (mean %.2f)" % (stats["min"], stats["max"], stats["mean"])


def _histogram(hist, limit=12):
    parts = ["%d:%d" % (h["columns"], h["groups"]) for h in hist[:limit]]
    if len(hist) > limit:
        parts.append("... (%d sizes)" % len(hist))
    return ", ".join(parts) if parts else "none"


def _n(count, word, plural=None):
    return "%d %s" % (count, word if count == 1 else (plural or word + "s"))


SKIPPED = "skipped"

#: the summary parts of the analyses, their rows in the table, and what an
#: analysis that was not run (part None) stands in with
_PARTS = {
    "determinable_variables": (
        "determinable variables",
        {"tolerance": 0.0, "constraints": 0, "equality_constraints": 0, "variables": 0},
    ),
    "constraint_properties": (
        "constraint properties",
        dict(
            {
                k: {"min": None, "max": None, "mean": None, "median": None}
                for k in ("row_nonzeros", "column_nonzeros")
            },
            empty_rows=0,
            empty_columns=0,
            singleton_rows=0,
            singleton_columns=0,
            magnitude_min=None,
            magnitude_max=None,
        ),
    ),
    "free_variable_groups": (
        "free-variable groups",
        {"count": 0, "largest": {"rows": 0, "columns": 0}, "size_histogram": []},
    ),
    "reduced_row_echelon_form": ("reduced row echelon form", {"equality_rows": 0}),
    "bound_tightening": (
        "bound tightening",
        dict.fromkeys(
            (
                "bounds_tightened",
                "lower_tightened",
                "upper_tightened",
                "variables_tightened",
                "newly_fixed",
                "fixed_variables_after",
                "infinite_bounds_made_finite",
                "fixed_point",
            ),
            0,
        ),
    ),
}


def text_rows(s):
    """(analysis, result, seconds) rows of the text report of one model; the
    result lines are short enough for an 80-column table.  An analysis that
    was not run (its part of the summary is None) shows as skipped."""
    skipped = {label for key, (label, _) in _PARTS.items() if s.get(key) is None}
    if not skipped:
        return _text_rows(s)
    filled = dict(s, seconds=dict(s["seconds"]))
    for key, (_label, stand_in) in _PARTS.items():
        if s.get(key) is None:
            filled[key] = stand_in
            filled["seconds"][key] = 0.0
    return [(r[0], SKIPPED, None) if r[0] in skipped else r for r in _text_rows(filled)]


def _text_rows(s):
    sec = s["seconds"]
    dv, cp, fg = s["determinable_variables"], s["constraint_properties"], s["free_variable_groups"]
    rr, bt = s["reduced_row_echelon_form"], s["bound_tightening"]
    rows = [
        (
            "model",
            "%s (%d equalities), %s\n%s"
            % (
                _n(s["rows"], "row"),
                s["equality_rows"],
                _n(s["columns"], "column"),
                _n(s["nonzeros"], "nonzero"),
            ),
            sec["read"],
        )
    ]
    rows.append(
        (
            "determinable variables",
            "%s determine %s\n(one |a| > %g; %d equalities)"
            % (
                _n(dv["constraints"], "constraint"),
                _n(dv["variables"], "variable"),
                dv["tolerance"],
                dv["equality_constraints"],
            ),
            sec["determinable_variables"],
        )
    )
    lines = [
        "nonzeros per row %s" % _range(cp["row_nonzeros"]),
        "per column %s" % _range(cp["column_nonzeros"]),
        "empty: %s, %s" % (_n(cp["empty_rows"], "row"), _n(cp["empty_columns"], "column")),
        "singletons: %s, %s"
        % (_n(cp["singleton_rows"], "row"), _n(cp["singleton_columns"], "column")),
    ]
    if cp["magnitude_min"] is not None:
        lines.append("|coefficients| %.3g to %.3g" % (cp["magnitude_min"], cp["magnitude_max"]))
    rows.append(("constraint properties", "\n".join(lines), sec["constraint_properties"]))
    rows.append(
        (
            "free-variable groups",
            "%s, largest %d rows x %d columns\nvariables:groups %s"
            % (
                _n(fg["count"], "group"),
                fg["largest"]["rows"],
                fg["largest"]["columns"],
                _histogram(fg["size_histogram"]),
            ),
            sec["free_variable_groups"],
        )
    )
    if rr["equality_rows"]:
        echelon = "rank %d of %s\n%d dependent, %d inconsistent\nnonzeros %d -> %d" % (
            rr["rank"],
            _n(rr["equality_rows"], "equality row"),
            rr["dependent_rows"],
            rr["inconsistent_rows"],
            rr["nonzeros_before"],
            rr["nonzeros_after"],
        )
    else:
        echelon = "no equality constraints"
    rows.append(("reduced row echelon form", echelon, sec["reduced_row_echelon_form"]))
    rows.append(
        (
            "bound tightening",
            "%s tightened (%d lower, %d upper)\n"
            "on %s\n%d newly fixed (%d fixed in all)\n"
            "%s made finite\n"
            "passes: not reported by ineq_red\nfixed point: %s"
            % (
                _n(bt["bounds_tightened"], "bound"),
                bt["lower_tightened"],
                bt["upper_tightened"],
                _n(bt["variables_tightened"], "variable"),
                bt["newly_fixed"],
                bt["fixed_variables_after"],
                _n(bt["infinite_bounds_made_finite"], "infinite bound"),
                "yes" if bt["fixed_point"] else "no (stopped at the pass limit)",
            ),
            sec["bound_tightening"],
        )
    )
    if s.get("warnings"):
        rows.append(("warnings", "\n".join(rich_markup(w) for w in s["warnings"]), None))
    if "plots" in s:
        rows.append(("plots", "\n".join(rich_markup(p) for p in s["plots"]), None))
    return rows


def print_text(console, summaries):
    from rich import box
    from rich.table import Table

    for s in summaries:
        table = Table(
            title="%s (%s, %s)" % (rich_markup(s["name"]), rich_markup(s["file"]), s["format"]),
            title_justify="left",
            box=box.SIMPLE_HEAD,
            expand=False,
        )
        table.add_column("analysis", style="bold", no_wrap=True)
        table.add_column("result")
        table.add_column("seconds", justify="right", no_wrap=True)
        for name, result, seconds in text_rows(s):
            table.add_row(name, result, "" if seconds is None else "%.3f" % seconds)
        console.print(table)
