// The row update of the elimination: a row W with the entry v in the pivot
// column becomes  W + (-v) * P  over the union of the columns stored in W or
// in the pivot row P, and then loses every entry x with |x| <= 2^-23 (NaN
// stays).  factor is -v.
//
// Column by column in ascending order, with t = factor * P[k]:
//  * stored in both:   W[k] + t;
//  * stored only in W: W[k] + 0.0;
//  * stored only in P: 0.0 + t.
// That is the defining  (-v) * P[k] + W[k]  bit for bit:
//  * -v is exact (negation only flips the sign bit), so factor * P[k] is the
//    same product;
//  * t is rounded to double before it is added: the build never contracts
//    a * b + c into a fused multiply-add (-ffp-contract=off);
//  * IEEE addition is commutative: W[k] + t and t + W[k] are the same
//    correctly rounded sum, and an exact zero sum has the same sign either
//    way (-0.0 only when both operands are -0.0).  When both operands are
//    NaN, which of them comes out is the processor's choice and not part of
//    the result.
// For a column stored in only one of the rows the defining update reads the
// other row's entry as 0.0.  Whether that 0.0 is added or the entry is taken
// as it is makes a difference only for -0.0 (see below), and a zero of
// either sign is then pruned: the entries that survive are the same.  (A
// signalling NaN from the argument comes out quiet when 0.0 is added; which
// NaN a result holds is not part of it.)
//
// When x + 0.0 equals x.  In IEEE double arithmetic (round to nearest),
// x + 0.0 == x bit for bit for every x except -0.0, which becomes +0.0: for
// finite nonzero x the exact sum is x itself, so nothing is rounded; +0.0,
// +inf and -inf come out unchanged; a quiet NaN is returned as it is.
//
// Clean rows (row_store.hpp).  Every entry of a clean row is the output of
// an earlier update that survived its pruning: |x| > 2^-23, or x is NaN.  So
// a clean row holds no +0.0 or -0.0 and nothing of magnitude 2^-23 or less,
// and its NaNs are results of arithmetic, hence quiet.  Nothing else writes
// to its values: dividing it as the pivot row marks it unclean, and
// exchanges and conversions between the sparse, dense and hashed forms move
// values without arithmetic.  For an entry x of a clean row in a column that
// P does not store, x + 0.0 is therefore x, and pruning keeps it again.  An
// update of a clean row thus only has to visit the pivot row's columns: the
// entries in between are copied as they are (update_clean), or left in
// place in a dense or hashed row, which is always clean (update_dense,
// update_hashed).
//
// Work is counted in blocks of entries, so that a single update of very
// long rows still asks the stop callback every few milliseconds.  A stop
// leaves the row half updated; the elimination then discards everything.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/sparse_rows.hpp"
#include "common/stop.hpp"
#include "structure/elimination/row_store.hpp"

namespace Dornvex {
namespace elimination {

// Eliminated rows lose every entry with |x| <= kDropThreshold (2^-23).
constexpr double kDropThreshold = 0x1p-23;

// Whether x stays in a row after the update's pruning (NaN does).
inline bool survives_pruning(double x) { return !(std::fabs(x) <= kDropThreshold); }

// Entries merged between two counts of work.
constexpr std::size_t kUpdateBlock = 4096;

// The first index in [from, n) whose column is not below `column` (n if
// none): doubling steps from `from` bracket it, then a binary search within
// the bracket.  Cheap when the answer is close to `from`.
inline std::size_t gallop(const int* columns, std::size_t from, std::size_t n, int column) {
  std::size_t lo = from, hi = from, step = 1;
  while (hi < n && columns[hi] < column) {
    lo = hi + 1;
    hi = lo + step;
    step <<= 1;
  }
  if (hi > n) hi = n;
  return static_cast<std::size_t>(
      detail::lower_bound(columns, static_cast<Index>(lo), static_cast<Index>(hi), column));
}

// Appends (column, x) to the output arrays at n when x survives pruning.
struct Output {
  int* columns;
  double* values;
  std::size_t n = 0;

  bool keep(int column, double x) {
    if (!survives_pruning(x)) return false;
    columns[n] = column;
    values[n] = x;
    ++n;
    return true;
  }
  void copy(const int* c, const double* v, std::size_t count) {
    if (count == 0) return;
    std::copy(c, c + count, columns + n);
    std::copy(v, v + count, values + n);
    n += count;
  }
};

// The operands of the update of a sparse row W by the pivot row P: their
// sizes and arrays, and the output, made room for the union of their
// columns.
struct SparseOperands {
  SparseOperands(const SparseRow& row, const SparseRow& pivot, SparseRow& out)
      : na(row.size()), nb(pivot.size()) {
    out.prepare(na + nb);
    wc = row.columns();
    wv = row.values();
    pc = pivot.columns();
    pv = pivot.values();
    o = Output{out.columns(), out.values()};
  }

  std::size_t na, nb;
  const int* wc;
  const double* wv;
  const int* pc;
  const double* pv;
  Output o;
};

// The updates tell `track` which columns a row comes to store and which it
// stops storing: track.gained(k) and track.lost(k).

// The update of any sparse row: every column of the union is computed and
// pruned.  The result is written to `out`.
template <typename Track>
void update_general(const SparseRow& row, const SparseRow& pivot, double factor, SparseRow& out,
                    Track&& track, detail::StopCheck& check) {
  auto [na, nb, wc, wv, pc, pv, o] = SparseOperands(row, pivot, out);
  std::size_t a = 0, b = 0;
  while (a < na || b < nb) {
    const std::size_t a0 = a, b0 = b;
    const std::size_t a_end = std::min(na, a + kUpdateBlock);
    const std::size_t b_end = std::min(nb, b + kUpdateBlock);
    while (a < a_end && b < b_end) {
      const int ca = wc[a], cb = pc[b];
      if (ca == cb) {
        const double t = factor * pv[b];
        if (!o.keep(ca, wv[a] + t)) track.lost(ca);
        ++a;
        ++b;
      } else if (ca < cb) {
        if (!o.keep(ca, wv[a] + 0.0)) track.lost(ca);
        ++a;
      } else {
        const double t = factor * pv[b];
        if (o.keep(cb, 0.0 + t)) track.gained(cb);
        ++b;
      }
    }
    if (b == nb)  // the rest of the row, within this block
      for (; a < a_end; ++a)
        if (!o.keep(wc[a], wv[a] + 0.0)) track.lost(wc[a]);
    if (a == na)  // the rest of the pivot row, within this block
      for (; b < b_end; ++b) {
        const double t = factor * pv[b];
        if (o.keep(pc[b], 0.0 + t)) track.gained(pc[b]);
      }
    check.work(static_cast<std::int64_t>((a - a0) + (b - b0)));
  }
  out.set_size(o.n);
}

// The update of a clean sparse row: only the pivot row's columns are
// computed; the row's entries between them are copied in runs.
template <typename Track>
void update_clean(const SparseRow& row, const SparseRow& pivot, double factor, SparseRow& out,
                  Track&& track, detail::StopCheck& check) {
  auto [na, nb, wc, wv, pc, pv, o] = SparseOperands(row, pivot, out);
  std::size_t a = 0;
  for (std::size_t b = 0; b < nb;) {
    const std::size_t a0 = a, b0 = b;
    const std::size_t b_end = std::min(nb, b + kUpdateBlock);
    for (; b < b_end; ++b) {
      const int column = pc[b];
      const std::size_t at = gallop(wc, a, na, column);
      o.copy(wc + a, wv + a, at - a);
      a = at;
      const double t = factor * pv[b];
      if (a < na && wc[a] == column) {
        if (!o.keep(column, wv[a] + t)) track.lost(column);
        ++a;
      } else if (o.keep(column, 0.0 + t)) {
        track.gained(column);
      }
    }
    check.work(static_cast<std::int64_t>((a - a0) + (b - b0)));
  }
  check.work(static_cast<std::int64_t>(na - a));
  o.copy(wc + a, wv + a, na - a);
  out.set_size(o.n);
}

// The update of a dense row (always clean), in place: only the pivot row's
// columns are visited.  A column that the row does not store holds +0.0
// (row_store.hpp), so values[k] + t is W[k] + t where the row stores k and
// 0.0 + t where it does not: the two cases of the defining update.  What
// does not survive pruning is written as +0.0, which stores nothing.
template <typename Track>
void update_dense(DenseRow& row, const SparseRow& pivot, double factor, Track&& track,
                  detail::StopCheck& check) {
  const std::size_t nb = pivot.size();
  const int* pc = pivot.columns();
  const double* pv = pivot.values();
  double* values = row.values.data();
  for (std::size_t b = 0; b < nb;) {
    const std::size_t b0 = b;
    const std::size_t b_end = std::min(nb, b + kUpdateBlock);
    for (; b < b_end; ++b) {
      const int column = pc[b];
      const std::size_t k = static_cast<std::size_t>(column);
      const bool stored = values[k] != 0.0;
      const double t = factor * pv[b];
      const double x = values[k] + t;
      if (survives_pruning(x)) {
        values[k] = x;
        if (!stored) {
          ++row.count;
          track.gained(column);
        }
      } else {
        values[k] = 0.0;
        if (stored) {
          --row.count;
          track.lost(column);
        }
      }
    }
    check.work(static_cast<std::int64_t>(b - b0));
  }
}

// The update of a hashed row (always clean), in place: only the pivot
// row's columns are visited.  The slot that the probe for column k gives
// holds the row's entry there, or +0.0 where the row does not store k
// (hashed_row.hpp), so w + t is W[k] + t where the row stores k and 0.0 + t
// where it does not: the two cases of the defining update.  An entry that
// does not survive pruning is removed, or not entered.
template <typename Track>
void update_hashed(HashedRow& row, const SparseRow& pivot, double factor, Track&& track,
                   detail::StopCheck& check) {
  const std::size_t nb = pivot.size();
  const int* pc = pivot.columns();
  const double* pv = pivot.values();
  for (std::size_t b = 0; b < nb;) {
    const std::size_t b0 = b;
    const std::size_t b_end = std::min(nb, b + kUpdateBlock);
    for (; b < b_end; ++b) {
      const int column = pc[b];
      const double t = factor * pv[b];
      const std::size_t s = row.probe(column);
      const double w = row.value(s);
      const double x = w + t;
      if (w != 0.0) {
        if (survives_pruning(x))
          row.replace(s, x);
        else {
          row.remove(s);
          track.lost(column);
        }
      } else if (survives_pruning(x)) {
        row.insert(s, column, x);
        track.gained(column);
      }
    }
    check.work(static_cast<std::int64_t>(b - b0));
  }
  row.fit();
}

}  // namespace elimination
}  // namespace Dornvex
