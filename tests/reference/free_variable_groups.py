"""Literal depth-first formation of the free-variable groups."""

from .lookup import lookup, raw_csr


def get_free_variables_groups(matrix):
    indptr, indices, data, m, n = raw_csr(matrix)
    result = []
    assigned = set()

    def collect(r, row_set, column_set):
        row_set.add(r)
        for p in range(int(indptr[r]), int(indptr[r + 1])):
            c = int(indices[p])
            if c in column_set:
                continue
            column_set.add(c)
            for j in range(m):
                if j == r or j in row_set:
                    continue
                if lookup(indptr, indices, data, j, c) != 0.0:
                    collect(j, row_set, column_set)

    for i in range(m):
        if i in assigned:
            continue
        row_set, column_set = set(), set()
        collect(i, row_set, column_set)
        assigned |= row_set
        result.append((sorted(row_set), sorted(column_set)))
    return result
