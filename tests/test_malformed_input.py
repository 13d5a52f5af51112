"""Malformed compressed structure is refused by every entry point that takes
a sparse matrix, with the message of the native checks: the same table of
cases (tests/malformed_compressed.txt) runs against those checks in the C++
tests."""

from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

from entry_points import sparse_calls

TABLE = Path(__file__).with_name("malformed_compressed.txt")


def cases():
    out = []
    for line in TABLE.read_text().splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        name, shape, indptr, indices, data_length, message = (f.strip() for f in line.split("|"))
        out.append(
            pytest.param(
                tuple(int(x) for x in shape.split()),
                [int(x) for x in indptr.split()],
                [int(x) for x in indices.split()],
                int(data_length),
                message,
                id=name,
            )
        )
    return out


def index_array(values):
    """int32 when every value fits, else int64."""
    fits = all(-(2**31) <= v < 2**31 for v in values)
    return np.array(values, dtype=np.int32 if fits else np.int64)


def malformed(shape, indptr, indices, data_length):
    """A csr_matrix holding exactly these arrays (SciPy's constructor would
    refuse them, so they are set afterwards)."""
    m = sp.csr_matrix(shape, dtype=np.float32)
    m.indptr = index_array(indptr)
    m.indices = index_array(indices)
    m.data = np.ones(data_length, dtype=np.float32)
    return m


CALLS = sparse_calls()


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize(("shape", "indptr", "indices", "data_length", "message"), cases())
def test_malformed_structure_is_refused(call, shape, indptr, indices, data_length, message):
    with pytest.raises(ValueError) as info:  # noqa: PT011 (the message is compared whole)
        CALLS[call](malformed(shape, indptr, indices, data_length))
    assert str(info.value) == message
