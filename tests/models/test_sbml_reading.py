"""What the SBML reader makes of files as they are published: faults read with a
warning or refused, bounds in every encoding, boundary species, the id convention,
and tightened files whose other math stays as it was."""

import json
import re
from types import SimpleNamespace

import numpy as np
import pytest

pytest.importorskip("libsbml")

import libsbml
from models_fixtures import (
    INF,
    SBML_BOUNDS,
    SBML_COLUMN_IDS,
    SBML_COLUMNS,
    SBML_MATRIX,
    SBML_ROWS,
    run,
    sbml_text,
    write,
)

import dornvex_models as dm
from dornvex_models.formats import SBMLOptions, write_tightened
from dornvex_models.formats.sbml_ids import cobrapy_id

FBC2, L2 = sbml_text("fbc2"), sbml_text("l2")
ASSIGN = (
    '<listOfInitialAssignments><initialAssignment symbol="%s">'
    '<math xmlns="http://www.w3.org/1998/Math/MathML"><cn>4</cn></math>'
    "</initialAssignment></listOfInitialAssignments>"
)
EMPTY_REACTANTS = (
    '<listOfReactants><speciesReference species="X" stoichiometry="1" constant="true"/>'
    "</listOfReactants>"
)


def read(tmp_path, text, name="m.xml", **options):
    return dm.read_model(write(tmp_path / name, text), sbml=SBMLOptions(**options))


# --- faults that leave the system as the file states it ----------------------------------


@pytest.mark.parametrize(
    ("base", "old", "new", "kind"),
    [
        # an id that breaks the SId syntax
        (FBC2, 'id="tiny_fbc2"', 'id="tiny fbc2"', "Invalid syntax for an 'id' attribute value"),
        # a species without its compartment: Level 3 and Level 2 say it differently
        (FBC2, '<species id="A" compartment="c"', '<species id="A"', "'compartment' attribute"),
        (L2, '<species id="A" compartment="c"', '<species id="A"', "Missing required attribute"),
        # an empty <listOfReactants> (R_in's only reactant is the boundary species X)
        (
            FBC2,
            EMPTY_REACTANTS,
            "<listOfReactants></listOfReactants>",
            "Reaction components, if present, cannot be empty",
        ),
        # no XML declaration (libSBML's file reader asks for it and its encoding)
        (FBC2, '<?xml version="1.0" encoding="UTF-8"?>\n', "", "XML encoding attribute"),
        # a chemical formula that is not one
        (
            FBC2,
            '<species id="A" compartment="c"',
            '<species id="A" fbc:chemicalFormula="C6-H12" compartment="c"',
            "Chemical formula must be string",
        ),
    ],
)
def test_cosmetic_faults_are_read_with_a_warning(tmp_path, base, old, new, kind):
    assert old in base
    system = read(tmp_path, base.replace(old, new, 1))
    assert system.row_names == SBML_ROWS
    assert np.array_equal(system.matrix.toarray(), SBML_MATRIX)
    expected = SBML_BOUNDS["l2" if base is L2 else "fbc2"]
    assert np.array_equal(system.bounds, expected)
    lines = [w for w in system.warnings if w.startswith("libSBML")]
    messages = system.reading["libsbml_messages"]
    assert len(lines) == len(messages) >= 1, lines  # each kind once here
    assert kind in lines[0]
    assert "(1, first on line" in lines[0]
    assert kind in messages[0]["kind"] + messages[0]["message"]
    assert all(m["line"] > 0 for m in messages)


def test_each_kind_of_message_is_one_line_with_its_count(tmp_path):
    text = FBC2
    for s in "ABC":
        text = text.replace(
            '<species id="%s" compartment="c"' % s,
            '<species id="%s" fbc:chemicalFormula="x%s" compartment="c"' % (s, s),
        )
    system = read(tmp_path, text.replace('id="tiny_fbc2"', 'id="9tiny"'))
    lines = sorted(w for w in system.warnings if w.startswith("libSBML"))
    assert len(lines) == 2
    assert "Chemical formula must be string (3, first on line" in lines[0]
    assert "'id' attribute value (1, first on line 2)" in lines[1]
    assert len(system.reading["libsbml_messages"]) == 4


# --- faults that make the system ambiguous -------------------------------------------


@pytest.mark.parametrize(
    ("base", "old", "new", "words", "line"),
    [
        (FBC2, 'species="B"', 'species="Q"', "refers to an undeclared species 'Q'", 9),
        (FBC2, 'stoichiometry="1.5"', 'stoichiometry="abc"', "stoichiometry of a <speciesRef", 9),
        (L2, 'stoichiometry="1.5"', 'stoichiometry="abc"', "stoichiometry of a <speciesRef", 8),
        (FBC2, 'reversible="true"', 'reversible="maybe"', "reversible of a <reaction>", 8),
        (FBC2, 'id="ten" value="10"', 'id="ten" value="ten"', "parameter 'ten' has no numeric", 6),
        (L2, 'id="UPPER_BOUND" value="10"', 'id="UPPER_BOUND" value="x"', "UPPER_BOUND of", 7),
        (FBC2, '<species id="B"', '<species id="A"', "species id 'A' is declared twice", 4),
        (FBC2, 'reaction id="R_ab"', 'reaction id="R_in"', "reaction id 'R_in' is declared", 9),
        (FBC2, "<listOfSpecies>", "<listOfSpecies", "Badly formed XML", 4),
        # a bound or a stoichiometry that the document computes
        (
            FBC2,
            "</listOfParameters>",
            "</listOfParameters>" + ASSIGN % "ten",
            "set by an initial",
            6,
        ),
        (
            FBC2.replace("</listOfParameters>", "</listOfParameters>" + ASSIGN % "s"),
            '<speciesReference species="B" stoichiometry="1.5"',
            '<speciesReference id="s" species="B" stoichiometry="1.5"',
            "the stoichiometry of B is set by an initial assignment",
            9,
        ),
        (
            FBC2,
            'fbc:upperFluxBound="ten"',
            'fbc:upperFluxBound="nope"',
            "'nope' is not declared",
            8,
        ),
    ],
)
def test_ambiguous_files_are_refused_naming_element_and_line(tmp_path, base, old, new, words, line):
    assert old in base
    with pytest.raises(dm.ModelReadError) as info:
        read(tmp_path, base.replace(old, new, 1))
    assert words in str(info.value)
    assert info.value.line == line


# --- bounds in every encoding ----------------------------------------------------------


@pytest.mark.parametrize("spelling", [str.upper, str.lower, str.title])
def test_kinetic_law_bounds_in_any_case(tmp_path, spelling):
    text = L2
    for pid in ("LOWER_BOUND", "UPPER_BOUND"):
        text = text.replace('id="%s"' % pid, 'id="%s"' % spelling(pid))
    text = text.replace(
        '<parameter id="FLUX_VALUE" value="0"/>',
        '<parameter id="FLUX_VALUE" value="0"/><parameter id="%s" value="1"/>'
        % spelling("OBJECTIVE_COEFFICIENT"),
        1,
    )
    system = read(tmp_path, text)
    assert np.array_equal(system.bounds, SBML_BOUNDS["l2"])
    assert system.reading["objective"] == {"in": 1.0}


def _without_kinetic_laws(text):
    return re.sub(r"<kineticLaw>.*?</kineticLaw>", "", text)


@pytest.mark.parametrize("kind", ["l2", "fbc2"])
def test_missing_bounds_follow_reversible(tmp_path, kind):
    text = _without_kinetic_laws(sbml_text(kind))
    text = re.sub(r' fbc:(lower|upper)FluxBound="\w+"', "", text)
    old = '<reaction id="R_ab" reversible="true"'
    assert old in text
    system = read(tmp_path, text.replace(old, old.replace("true", "false")))
    expected = np.float32([[-INF, INF], [0, INF], [-INF, INF], [-INF, INF]])
    assert np.array_equal(system.bounds, expected)
    assert (
        "flux bounds not given for 4 of 4 reactions: read as -inf/inf, with lower bound 0 "
        "for the 1 irreversible ones" in system.warnings
    )
    assert system.reading["defaulted_bounds"] == {
        "reactions": 4,
        "irreversible_lower_0": 1,
        "names": list(SBML_COLUMNS),
    }


def test_bounds_the_file_gives_win_over_reversible(tmp_path):
    old = '<reaction id="R_ab" reversible="true"'
    system = read(tmp_path, L2.replace(old, old.replace("true", "false")))
    assert np.array_equal(system.bounds, SBML_BOUNDS["l2"])  # R_ab keeps [-1000, 1000]
    assert system.reading["defaulted_bounds"]["reactions"] == 1  # R_free only


# --- boundary species ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("boundary", "rows", "columns", "matrix", "note"),
    [
        ("drop", SBML_ROWS, SBML_COLUMNS, SBML_MATRIX, "1 boundary species: no row"),
        (
            "exchange",
            ("A", "B", "X", "C"),
            ("EX_X", *SBML_COLUMNS),
            np.float32(
                [
                    # EX_X in  ab   cat  free
                    [0, 1, -2, 0, 0],  # A
                    [0, 0, 1.5, 2, -1],  # B
                    [-1, -1, 0, 0, 0],  # X
                    [0, 0, 0, -1, 1],  # C
                ]
            ),
            "1 boundary species: a row each and an exchange reaction each",
        ),
    ],
)
def test_boundary_species_both_ways(tmp_path, boundary, rows, columns, matrix, note):
    system = read(tmp_path, L2, boundary=boundary)
    assert system.row_names == rows
    assert system.column_names == columns
    assert np.array_equal(system.matrix.toarray(), matrix)
    assert any(w.startswith(note) for w in system.warnings)
    assert system.reading["boundary_species"] == {
        "count": 1,
        "convention": boundary,
        "ids": ["X"],
    }
    exchange = boundary == "exchange"
    assert system.reading["column_ids"] == [None] * exchange + list(SBML_COLUMN_IDS)
    expected = SBML_BOUNDS["l2"]
    if exchange:
        expected = np.vstack([np.float32([[-INF, INF]]), expected])
    assert np.array_equal(system.bounds, expected)


def test_exchange_convention_gives_cobrapys_system(tmp_path):
    cobra = pytest.importorskip("cobra", reason="cobrapy is the peer of this comparison")
    from cobra.util.array import create_stoichiometric_matrix

    path = write(tmp_path / "m.xml", L2)
    peer = cobra.io.read_sbml_model(str(path))
    system = dm.read_model(path, sbml=SBMLOptions(boundary="exchange"))
    assert system.row_names == tuple(m.id for m in peer.metabolites)
    assert system.column_names == tuple(r.id for r in peer.reactions)
    assert np.array_equal(system.file_matrix().toarray(), create_stoichiometric_matrix(peer))
    given = ~np.isinf(system.file_bounds())  # cobrapy writes its default 1000 where none is given
    assert np.array_equal(
        system.file_bounds()[given], np.array([r.bounds for r in peer.reactions])[given]
    )


# --- ids ----------------------------------------------------------------------------

ID_CASES = [
    # (SBML id, prefix, as cobrapy writes it)
    ("R_EX_glc__D_e", "R_", "EX_glc__D_e"),
    ("M_glc__D_e", "M_", "glc__D_e"),
    ("R_R_x", "R_", "R_x"),
    ("R_a__45__b", "R_", "a-b"),
    ("M___45__q", "M_", "-q"),
    ("R_a__40__b__41__", "R_", "a(b)"),
    ("__82___x", "R_", "x"),  # escapes first, then the prefix
    ("R_a__45__45__b", "R_", "a-45__b"),
    ("R_a_DASH_b", "R_", "a_DASH_b"),
    ("r_lower", "R_", "r_lower"),
    ("M_x", "R_", "M_x"),
    ("R_", "R_", "R_"),  # never empty
    ("R_a__32__b", "R_", "a__32__b"),  # a space stays escaped
    ("R_a__1114112__b", "R_", "a__1114112__b"),  # no such character
]


@pytest.mark.parametrize(("sid", "prefix", "shown"), ID_CASES)
def test_cobrapy_id(sid, prefix, shown):
    assert cobrapy_id(sid, prefix) == shown


def _named(reactions, species):
    text = sbml_text("l2")
    for old, new in zip(SBML_COLUMN_IDS, reactions):
        text = text.replace('id="%s"' % old, 'id="%s"' % new)
    for old, new in zip(SBML_ROWS, species):
        text = text.replace('id="%s"' % old, 'id="%s"' % new)
        text = text.replace('species="%s"' % old, 'species="%s"' % new)
    return text


REACTION_IDS = ("R_EX_glc__D_e", "R_a__45__b", "R_R_x", "free")
SPECIES_IDS = ("M_glc__D_e", "M___45__q", "M_a__91__b")


@pytest.mark.parametrize(
    ("ids", "rows", "columns"),
    [
        ("cobrapy", ("glc__D_e", "-q", "a[b"), ("EX_glc__D_e", "a-b", "R_x", "free")),
        ("sbml", SPECIES_IDS, REACTION_IDS),
    ],
)
def test_id_convention_both_ways(tmp_path, ids, rows, columns):
    system = read(tmp_path, _named(REACTION_IDS, SPECIES_IDS), ids=ids)
    assert system.row_names == rows
    assert system.column_names == columns
    assert system.reading["ids"] == ids
    assert system.reading["row_ids"] == list(SPECIES_IDS)
    assert system.reading["column_ids"] == list(REACTION_IDS)


def test_cobrapy_reads_the_same_names(tmp_path):
    cobra = pytest.importorskip("cobra", reason="cobrapy is the peer of this comparison")
    path = write(tmp_path / "m.xml", _named(REACTION_IDS, SPECIES_IDS))
    peer = cobra.io.read_sbml_model(str(path))
    system = dm.read_model(path, sbml=SBMLOptions(boundary="exchange"))
    assert system.row_names == tuple(m.id for m in peer.metabolites)
    assert system.column_names == tuple(r.id for r in peer.reactions)


def test_names_that_would_repeat_keep_their_sbml_ids(tmp_path):
    system = read(tmp_path, _named(("R_in", "in", "R_cat", "R_free"), SBML_ROWS))
    assert system.column_names == ("R_in", "in", "R_cat", "R_free")
    assert system.row_names == SBML_ROWS
    assert any("both 'in'" in w for w in system.warnings)


def test_report_json_and_bounds_use_the_chosen_names(tmp_path):
    path = write(tmp_path / "m.xml", FBC2.replace('id="tiny_fbc2"', 'id="tiny fbc2"'))
    for ids, names in (("cobrapy", SBML_COLUMNS), ("sbml", SBML_COLUMN_IDS)):
        csv = tmp_path / ("%s.csv" % ids)
        result = run("report", "--json", path, "--bounds", csv, "--sbml-ids", ids, "--no-lp")
        assert result.returncode == 0, result.stderr
        model = json.loads(result.stdout)["models"][0]
        variables = model["bound_tightening"]["bounds"]["variable"]
        assert tuple(variables) == names
        assert model["reading"]["column_ids"] == list(SBML_COLUMN_IDS)
        assert model["reading"]["libsbml_messages"][0]["id"] == 10310
        assert any(w.startswith("libSBML: Invalid syntax") for w in model["warnings"])
        assert tuple(line.split(",")[0] for line in csv.read_text().splitlines()[1:]) == names
        assert "warning: libSBML: Invalid syntax" in result.stderr


def test_a_file_read_with_warnings_says_so_in_its_first_row(tmp_path):
    from dornvex_models.report.table import text_rows

    path = write(tmp_path / "m.xml", FBC2.replace('id="tiny_fbc2"', 'id="tiny fbc2"'))
    result = run("report", "--json", path, "--no-lp")
    model = json.loads(result.stdout)["models"][0]
    label, text, _ = text_rows(model)[0]
    assert label == "model"
    count = len(model["warnings"])
    assert count >= 1
    assert text.splitlines()[-1] == "read with %d warning%s (below)" % (count, "s"[: count - 1])
    clean = dict(model, warnings=[])
    assert "warning" not in text_rows(clean)[0][1]


# --- tighten leaves the rest of the document's math as it was ------------------------


def _values_in(math, values):
    """The formula of ``math`` with each name replaced by its value."""
    formula = libsbml.formulaToL3String(math)
    return re.sub(r"\b\w+\b", lambda m: repr(values.get(m.group(0), m.group(0))), formula)


def _tighten_upper_of_in(tmp_path, text, value):
    source = write(tmp_path / "m.xml", text)
    system = dm.read_model(source)
    lower, upper = system.file_bounds().T.copy()
    upper[0] = value
    out = tmp_path / "out.xml"
    write_tightened(source, system, SimpleNamespace(lower=lower, upper=upper), out)
    return source, out


def test_tighten_keeps_a_bound_parameter_that_math_uses(tmp_path):
    # "ten", the upper bound of R_in, is also in R_ab's kinetic law and in a rule
    text = FBC2.replace(
        "</listOfParameters>",
        '<parameter id="k" constant="false"/></listOfParameters><listOfRules>'
        '<assignmentRule variable="k"><math xmlns="http://www.w3.org/1998/Math/MathML">'
        "<apply><times/><ci>ten</ci><cn>2</cn></apply></math></assignmentRule></listOfRules>",
    ).replace(
        '<reaction id="R_ab" reversible="true" fast="false" fbc:lowerFluxBound="minus_inf" '
        'fbc:upperFluxBound="big">',
        '<reaction id="R_ab" reversible="true" fast="false" fbc:lowerFluxBound="minus_inf" '
        'fbc:upperFluxBound="big"><kineticLaw><math xmlns="http://www.w3.org/1998/Math/MathML">'
        "<ci>ten</ci></math></kineticLaw>",
    )
    source, out = _tighten_upper_of_in(tmp_path, text, 5.0)
    docs = [libsbml.readSBMLFromFile(str(p)) for p in (source, out)]  # own their models
    before, after = (d.getModel() for d in docs)
    assert after.getParameter("ten").getValue() == 10.0
    assert libsbml.formulaToL3String(after.getRule(0).getMath()) == "ten * 2"
    assert libsbml.formulaToL3String(after.getReaction(1).getKineticLaw().getMath()) == "ten"
    bound = after.getReaction(0).getPlugin("fbc").getUpperFluxBound()
    assert bound != "ten"
    assert after.getParameter(bound).getValue() == 5.0
    assert dm.read_model(out).bounds[0, 1] == 5.0
    assert before.getReaction(0).getPlugin("fbc").getUpperFluxBound() == "ten"


def test_tighten_keeps_a_kinetic_law_that_uses_its_bound(tmp_path):
    text = L2.replace(
        "<ci> FLUX_VALUE </ci>",
        "<apply><times/><ci>UPPER_BOUND</ci><ci>FLUX_VALUE</ci></apply>",
        1,
    )
    source, out = _tighten_upper_of_in(tmp_path, text, 5.0)
    law = {}
    for p in (source, out):
        doc = libsbml.readSBMLFromFile(str(p))  # owns the law
        k = doc.getModel().getReaction(0).getKineticLaw()
        values = {
            k.getParameter(i).getId(): k.getParameter(i).getValue()
            for i in range(k.getNumParameters())
        }
        law[p] = (_values_in(k.getMath(), values), values["UPPER_BOUND"])
    assert law[source] == ("10.0 * 0.0", 10.0)
    assert law[out] == ("10.0 * 0.0", 5.0)
    assert dm.read_model(out).bounds[0, 1] == 5.0
