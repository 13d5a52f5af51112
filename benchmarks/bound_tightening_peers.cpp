// Benchmark-only module: ineq_red with the literal re-marking (every
// constraint looked up per change) and a counting run of ineq_red, compiled
// from the same passes as the analysis.  Built with -DDORNVEX_BENCHMARKS=ON;
// never installed.  Inputs are trusted: pybind11's own conversions.
#include <tuple>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bounds/sparse_tightening.hpp"
#include "common/column_index.hpp"
#include "core.hpp"

namespace {

using namespace Dornvex;

template <typename Remark>
detail::TighteningCounts run(BoundsMatrix& bounds, const ConstraintMatrix& a,
                             const ConstraintBounds& lower, const ConstraintBounds& upper,
                             Remark&& remark) {
  core::check_bound_shapes(bounds.rows(), bounds.cols(), a.rows(), a.cols(), lower.size(),
                           upper.size());
  auto stored = [](const ConstraintBounds& v) {
    return detail::RowView<float>{v.innerIndexPtr(), v.valuePtr(), v.nonZeros()};
  };
  const std::vector<float> lo = core::dense_constraint_bounds(stored(lower), a.rows());
  const std::vector<float> hi = core::dense_constraint_bounds(stored(upper), a.rows());
  const StopCallback none;
  detail::StopCheck check(none);
  detail::TighteningCounts counts;
  detail::tighten(core::BoundColumns{bounds.data(), bounds.data() + bounds.rows(), bounds.rows()},
                  detail::view_of(a), lo.data(), hi.data(), remark, check, &counts);
  return counts;
}

}  // namespace

PYBIND11_MODULE(dornvex_bound_tightening_peers, m) {
  m.def("ineq_red_literal_remarking",
        [](BoundsMatrix bounds, const ConstraintMatrix& a, const ConstraintBounds& lower,
           const ConstraintBounds& upper) {
          const detail::CsrView<float> view = detail::view_of(a);
          run(bounds, a, lower, upper, [&](int k, detail::Worklist& flags) {
            for (detail::Index i = 0; i < view.rows; ++i)
              if (view.row(i).lookup(k) != 0.0f) flags.set(i);
          });
          return bounds;
        });
  // (passes, constraint visits, entry steps, changes) of ineq_red.
  m.def("ineq_red_counts", [](BoundsMatrix bounds, const ConstraintMatrix& a,
                              const ConstraintBounds& lower, const ConstraintBounds& upper) {
    const StopCallback none;
    detail::StopCheck check(none);
    const detail::ColumnIndex index(detail::view_of(a), false, check);
    const auto c = run(bounds, a, lower, upper, [&](int k, detail::Worklist& flags) {
      index.for_each_row(k, [&](int i) { flags.set(i); });
    });
    return std::make_tuple(c.passes, c.visits, c.entries, c.changes);
  });
}
