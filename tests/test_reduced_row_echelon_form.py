"""to_reduced_row_echelon_form: Gauss-Jordan elimination with a pivot
threshold of 2^-22, pruning of eliminated rows at 2^-23, two trailing
right-hand-side columns and "#" progress marks on the process's stdout."""

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings, strategies as st

import dornvex
from child_process import child_env
from harness import csr_from_rows, csr_matrices, float_bits, make_csr, values
from reference.reduced_row_echelon_form import (
    canonical_rows,
    to_reduced_row_echelon_form as literal,
)

T22 = 2.0**-22
T23 = 2.0**-23
NAN = math.nan
INF = math.inf

#: Values at and around both thresholds.
THRESHOLD_VALUES = [
    T22,
    -T22,
    math.nextafter(T22, INF),
    -math.nextafter(T22, INF),
    math.nextafter(T22, 0.0),
    T23,
    -T23,
    math.nextafter(T23, INF),
    math.nextafter(T23, 0.0),
    1.5 * T23,
    1e-7,
    3e-7,
    0.0,
    -0.0,
    NAN,
    INF,
    -INF,
]

#: Small integers make eliminations cancel exactly (zeros that get pruned,
#: rank deficiency); the rest are the adversarial values.
ELEMENTS = st.one_of(
    st.integers(-3, 3).map(float),
    st.sampled_from(THRESHOLD_VALUES),
    values(np.float64),
)


def reduce(matrix):
    return dornvex.to_reduced_row_echelon_form(matrix)


def bits(x):
    """Bit pattern of a float64, with every NaN mapped to one pattern: which
    NaN an operation on NaNs returns is not defined by the arithmetic."""
    return -1 if math.isnan(x) else float_bits(float(x), np.float64)


def assert_same_csr(got, want):
    assert got.shape == want.shape
    assert np.array_equal(np.asarray(got.indptr, np.int64), np.asarray(want.indptr, np.int64))
    assert np.array_equal(np.asarray(got.indices, np.int64), np.asarray(want.indices, np.int64))
    assert [bits(x) for x in got.data] == [bits(x) for x in want.data]


def rows_to_csr(rows, n_cols):
    return csr_from_rows(rows, n_cols, np.float64)


def csr_to_rows(m):
    return [
        [(int(m.indices[k]), float(m.data[k])) for k in range(m.indptr[i], m.indptr[i + 1])]
        for i in range(m.shape[0])
    ]


@st.composite
def with_dependent_rows(draw, max_rows=8, max_cols=8):
    """A matrix plus copies of some of its rows scaled by small integers
    (zero included), all rows then shuffled: rank-deficient and duplicate
    rows."""
    base = draw(csr_matrices(np.float64, max_rows=max_rows, max_cols=max_cols, elements=ELEMENTS))
    rows = csr_to_rows(base)
    if rows:
        for _ in range(draw(st.integers(0, 4))):
            source = rows[draw(st.integers(0, len(rows) - 1))]
            k = float(draw(st.integers(-2, 2)))
            rows.append([(j, k * x) for j, x in source])
        rows = draw(st.permutations(rows))
    return rows_to_csr(rows, base.shape[1])


# --- differential tests against the literal elimination -------------------


@settings(max_examples=400, deadline=None)
@given(csr_matrices(np.float64, max_rows=8, max_cols=8, elements=ELEMENTS))
def test_matches_literal_elimination(matrix):
    want, _ = literal(matrix)
    assert_same_csr(reduce(matrix), want)


@settings(max_examples=300, deadline=None)
@given(with_dependent_rows())
def test_matches_literal_on_dependent_rows(matrix):
    want, _ = literal(matrix)
    assert_same_csr(reduce(matrix), want)


@settings(max_examples=200, deadline=None)
@given(
    csr_matrices(
        np.float64,
        max_rows=12,
        max_cols=12,
        layout="canonical",
        elements=st.integers(-2, 2).map(float),
    )
)
def test_matches_literal_on_small_integer_matrices(matrix):
    # Mostly exact cancellations: long chains of pivots, fill-in, and the
    # zeros that elimination leaves behind.
    want, _ = literal(matrix)
    assert_same_csr(reduce(matrix), want)


def random_sparse(rng, n_rows, n_cols, density, specials=0):
    coefficients = np.array([-3.0, -2.0, -1.0, -1.0, 1.0, 1.0, 2.0, 0.5, 0.0])
    m = sp.random(
        n_rows,
        n_cols,
        density=density,
        random_state=rng,
        format="csr",
        data_rvs=lambda k: rng.choice(coefficients, size=k),
    )
    m.data[rng.choice(len(m.data), size=min(specials, len(m.data)), replace=False)] = rng.choice(
        THRESHOLD_VALUES, size=min(specials, len(m.data))
    )
    return m


@pytest.mark.parametrize(
    ("n_rows", "n_cols", "density", "specials", "seed"),
    [
        (40, 30, 0.10, 0, 1),
        (60, 45, 0.06, 0, 2),
        (45, 60, 0.08, 6, 3),  # more columns than rows, a few special values
        (80, 20, 0.15, 4, 4),  # many more rows than pivot columns
        (50, 50, 0.30, 10, 5),  # dense enough for heavy fill-in
    ],
)
def test_matches_literal_on_mid_size_matrices(n_rows, n_cols, density, specials, seed):
    matrix = random_sparse(np.random.default_rng(seed), n_rows, n_cols, density, specials)
    # Duplicate a few rows so the matrix is rank deficient.
    matrix = sp.vstack([matrix, matrix[::7]], format="csr")
    want, _ = literal(matrix)
    assert_same_csr(reduce(matrix), want)


# --- the elimination's rules on small hand-checked matrices ---------------

CASES = {
    # Column 0 holds 1e-7, 0.5, 2.0: the first entry above 2^-22 is taken,
    # not the largest; the old row 0 is still eliminated (1e-7 is nonzero)
    # and loses every entry of at most 2^-23.  After the pivot in column 0
    # the search passes column 0 again, finds nothing and pivots column 1
    # at -4, whose elimination of the row holding -2e-7 leaves only 4.0.
    "first above threshold, not largest": (
        5,
        [[(0, 1e-7), (2, 4.0)], [(0, 0.5), (1, 1.0), (3, 2.0)], [(0, 2.0), (3, 1.0)]],
        [[(0, 1.0), (3, 0.5)], [(1, 1.0), (3, 1.75)], [(2, 1.0)]],
        3,
    ),
    # Exactly 2^-22 is passed over, the next float up is taken.
    "pivot threshold is strict": (
        3,
        [[(0, T22)], [(0, math.nextafter(T22, INF)), (2, 1.0)]],
        [
            [(0, 1.0), (2, 1.0 / math.nextafter(T22, INF))],
            [(2, 0.0 + (-T22) * (1.0 / math.nextafter(T22, INF)))],
        ],
        2,
    ),
    # A stored 0.0 or -0.0 in the pivot column does not trigger elimination;
    # untouched rows keep explicit zeros and tiny entries; the pivot row is
    # divided entry by entry (0.0 / -2.0 gives -0.0) and not pruned.
    "signed zeros do not trigger": (
        3,
        [[(0, -2.0), (1, 0.0), (2, 1e-9)], [(0, 0.0), (1, 5.0), (2, 1e-9)], [(0, -0.0), (2, 3.0)]],
        [
            [(0, 1.0), (1, -0.0), (2, -5e-10)],
            [(0, 0.0), (1, 5.0), (2, 1e-9)],
            [(0, -0.0), (2, 3.0)],
        ],
        2,
    ),
    # A NaN is taken as pivot; it spreads through the elimination, and since
    # the column is not advanced it is taken again in the next row.
    "nan pivot": (
        3,
        [[(0, NAN), (1, 2.0)], [(0, 1.0), (2, 1.0)]],
        [[(0, NAN), (1, NAN), (2, NAN)], [(0, NAN), (1, NAN), (2, NAN)]],
        2,
    ),
    # A NaN below a finite pivot triggers elimination and is never pruned;
    # 1e-30 in the same row is.
    "nan triggers elimination": (
        3,
        [[(0, 1.0)], [(0, NAN), (1, 1e-30)]],
        [[(0, NAN)], [(0, NAN)]],
        2,
    ),
    # Row 1 is eliminated (column 0), then divided as pivot row (16.0), which
    # leaves 1e-6 / 16 <= 2^-23 in it; when column 2 later eliminates row 1,
    # pruning removes that entry although the update does not change it.
    "pruning covers entries the update leaves alone": (
        5,
        [[(0, 1.0), (2, 1.0)], [(0, 1.0), (1, 16.0), (3, 1e-6)], [(1, 1.0), (2, 1.0)]],
        [[(0, 1.0)], [(1, 1.0)], [(2, 1.0)]],
        3,
    ),
    # With four columns only columns 0 and 1 can pivot; 2 and 3 are carried.
    "last two columns never pivot": (
        4,
        [[(2, 1.0), (3, 2.0)], [(0, 2.0), (2, 4.0)], [(1, 1.0), (3, 1.0)]],
        [[(0, 1.0), (2, 2.0)], [(1, 1.0), (3, 1.0)], [(2, 1.0), (3, 2.0)]],
        3,
    ),
    # Nothing in the pivot columns passes the threshold: one mark, no change.
    "no candidate at all": (
        3,
        [[(0, T22), (1, 7.0)], [(0, 0.0), (2, 1e-30)]],
        [[(0, T22), (1, 7.0)], [(0, 0.0), (2, 1e-30)]],
        1,
    ),
    # Already reduced with pivots 1.0: unchanged, explicit zeros included.
    "already reduced": (
        4,
        [[(0, 1.0), (1, 0.0), (2, 3.0)], [(1, 1.0), (2, 0.0), (3, 5.0)]],
        [[(0, 1.0), (1, 0.0), (2, 3.0)], [(1, 1.0), (2, 0.0), (3, 5.0)]],
        2,
    ),
    # A single row is divided by its first candidate; its tiny entry stays.
    "single row": (
        4,
        [[(0, 1e-8), (1, -4.0), (2, 2.0), (3, 1.0)]],
        [[(0, 1e-8 / -4.0), (1, 1.0), (2, -0.5), (3, -0.25)]],
        1,
    ),
    "at most two columns": (
        2,
        [[(0, 3.0), (1, 0.0)], [(0, 1.0)], []],
        [[(0, 3.0), (1, 0.0)], [(0, 1.0)], []],
        1,
    ),
    "no rows": (3, [], [], 0),
    "no columns": (0, [[], []], [[], []], 1),
}


@pytest.mark.parametrize(("n_cols", "rows", "expected", "marks"), CASES.values(), ids=CASES.keys())
def test_elimination_rules(n_cols, rows, expected, marks):
    matrix = rows_to_csr(rows, n_cols)
    want = rows_to_csr(expected, n_cols)
    assert_same_csr(reduce(matrix), want)
    # The literal elimination agrees, marks included.
    got_literal, literal_marks = literal(matrix)
    assert_same_csr(got_literal, want)
    assert literal_marks == marks


# --- rows with unsorted or repeated column indices ------------------------


def test_unsorted_and_repeated_rows_are_read_through_the_lookup():
    # Columns [3, 1, 3]: the lookup reads column 3 from the last entry (4.0)
    # and finds nothing for column 1, so the row is taken as {1: 0.0, 3: 4.0}.
    # Columns [2, 0]: the binary search finds both, {0: 1.0, 2: 6.0}.
    matrix = rows_to_csr([[(3, 2.0), (1, 5.0), (3, 4.0)], [(2, 6.0), (0, 1.0)]], 6)
    result = reduce(matrix)
    assert csr_to_rows(result) == [[(0, 1.0), (2, 6.0)], [(1, 0.0), (3, 1.0)]]


@settings(max_examples=300, deadline=None)
@given(
    st.sampled_from(["unsorted", "repeated"]).flatmap(
        lambda layout: csr_matrices(
            np.float64, max_rows=8, max_cols=8, elements=ELEMENTS, layout=layout
        )
    )
)
def test_result_equals_result_of_canonical_form(matrix):
    indptr, indices, data = canonical_rows(matrix)
    canonical = make_csr(data, indices, indptr, matrix.shape, np.float64)
    result = reduce(matrix)
    assert_same_csr(result, reduce(canonical))
    # Every row of the result is strictly ascending.
    for i in range(result.shape[0]):
        cols = result.indices[result.indptr[i] : result.indptr[i + 1]]
        assert np.all(np.diff(cols) > 0)


# --- the Python boundary -----------------------------------------------


def test_caller_matrix_unchanged_and_result_is_new_csr():
    matrix = rows_to_csr([[(0, 2.0), (1, 4.0), (3, 1.0)], [(0, 1.0), (2, 1.0)], [(1, 0.0)]], 5)
    before = (matrix.data.copy(), matrix.indices.copy(), matrix.indptr.copy())
    result = reduce(matrix)
    assert np.array_equal(matrix.data, before[0])
    assert np.array_equal(matrix.indices, before[1])
    assert np.array_equal(matrix.indptr, before[2])
    assert type(result) is sp.csr_matrix
    assert result.dtype == np.float64
    assert result.indices.dtype == np.int32
    assert result.indptr.dtype == np.int32
    assert result.shape == matrix.shape
    assert not np.shares_memory(result.data, matrix.data)


@pytest.mark.parametrize(
    "convert",
    [
        lambda m: m.astype(np.float32),
        lambda m: m.tocsc(),
        lambda m: m.toarray(),
    ],
    ids=["float32 csr", "csc", "dense array"],
)
def test_other_inputs_convert(convert):
    matrix = rows_to_csr([[(0, 2.0), (1, 4.0), (3, 1.0)], [(0, 1.0), (2, 1.0)]], 4)
    assert_same_csr(reduce(convert(matrix)), reduce(matrix))


@pytest.mark.parametrize(
    "call",
    [
        lambda: dornvex.to_reduced_row_echelon_form("not a matrix"),
        lambda: dornvex.to_reduced_row_echelon_form(sp.csr_matrix((2, 4)), sp.csr_matrix((2, 4))),
        lambda: dornvex.to_reduced_row_echelon_form(),
        lambda: dornvex.to_reduced_row_echelon_form(matrix=sp.csr_matrix((2, 4))),
    ],
    ids=["str", "too many", "too few", "keyword"],
)
def test_argument_mismatch_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_malformed_structure_is_rejected():
    matrix = make_csr([1.0, 2.0], [0, 1], [0, 2], (1, 4), np.float64)
    matrix.indices[1] = 9  # outside the matrix
    with pytest.raises(ValueError, match="outside"):
        reduce(matrix)


def test_signature():
    signature = dornvex.to_reduced_row_echelon_form.__doc__.splitlines()[0]
    assert signature.startswith("to_reduced_row_echelon_form(matrix: scipy.sparse.csr_matrix[")
    assert signature.endswith(
        (
            ", /) -> scipy.sparse.csr_matrix[numpy.float64]",
            ", /) -> scipy.sparse.csr_matrix[float64]",
        )
    )


# --- progress marks ---------------------------------------------------------
#
# The marks go to the C++ standard output stream, which is buffered and never
# flushed by the function; they reach file descriptor 1 when the process
# exits.  Each case therefore runs in a child process that inherits the
# test's file descriptor 1, which capfd captures.  After the call the child
# writes "|" straight to the descriptor: it precedes the marks, which shows
# that they were still in the stream's buffer when the call returned.

CHILD = textwrap.dedent("""
    import io, os, sys
    import numpy as np, scipy.sparse as sp
    import dornvex
    n_rows, n_cols, rank = {n_rows}, {n_cols}, {rank}
    # Rows 0 .. rank-1 hold an identity block in the pivot columns; the rest
    # are copies of them, so the elimination leaves them empty.
    dense = np.zeros((n_rows, n_cols))
    for i in range(n_rows):
        dense[i, i % rank] = 1.0
        dense[i, n_cols - 1] = float(i)
    sys.stdout = io.StringIO()   # the marks do not go through sys.stdout
    dornvex.to_reduced_row_echelon_form(sp.csr_matrix(dense))
    assert sys.stdout.getvalue() == ""
    os.write(1, b"|")
""")


@pytest.mark.parametrize(
    ("n_rows", "n_cols", "rank", "marks"),
    [
        (150, 152, 150, 150),  # b = 1: one mark per row
        (250, 252, 250, 125),  # b = 2: rows 0, 2, ..., 248
        (1000, 1002, 1000, 100),  # b = 10: rows 0, 10, ..., 990
        # Pivots in rows 0 .. 3, then the search at row 4 passes the last pivot
        # column and stops: marks for rows 0, 2 and 4 only.
        (250, 6, 4, 3),
        (1, 2, 1, 1),  # at most two columns: one mark
        (0, 4, 1, 0),  # no rows: no mark
    ],
    ids=["150 rows", "250 rows", "1000 rows", "stops early", "two columns", "no rows"],
)
def test_progress_marks(capfd, n_rows, n_cols, rank, marks):
    capfd.readouterr()
    env = child_env(without=("PYTHONUNBUFFERED",))
    code = CHILD.format(n_rows=n_rows, n_cols=n_cols, rank=rank)
    subprocess.run([sys.executable, "-c", code], env=env, check=True)
    out, _ = capfd.readouterr()
    assert out == "|" + "#" * marks


def test_progress_marks_count_matches_literal_when_stopping_early():
    # The literal elimination stops at the same row.
    dense = np.zeros((250, 6))
    for i in range(250):
        dense[i, i % 4] = 1.0
        dense[i, 5] = float(i)
    _, marks = literal(sp.csr_matrix(dense))
    assert marks == 3
