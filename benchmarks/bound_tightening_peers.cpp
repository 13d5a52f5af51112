// Benchmark-only module: ineq_red with the literal re-marking (every
// constraint looked up per change) and a counting run of ineq_red, compiled
// from the same passes as the analysis.  Built with -DDORNVEX_BENCHMARKS=ON;
// never installed.  Inputs are trusted: pybind11's own conversions.
#include <tuple>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "api/eigen_views.hpp"
#include "bounds/bound_tightening.hpp"
#include "bounds/sparse_tightening.hpp"
#include "common/column_index.hpp"
#include "common/stop.hpp"

namespace {

using namespace Dornvex;

// The arguments read as Dornvex::ineq_red reads them, and its passes with
// the given re-marking.
template <typename Remark>
detail::TighteningCounts run(BoundsMatrix& bounds, const ConstraintMatrix& a,
                             const ConstraintBounds& lower, const ConstraintBounds& upper,
                             Remark&& remark) {
  const StopCallback none;
  detail::StopCheck check(none);
  detail::TighteningCounts counts;
  detail::tighten(core::read_sparse_system(api::tightening_input(bounds, a, lower, upper)), remark,
                  check, &counts);
  return counts;
}

}  // namespace

PYBIND11_MODULE(dornvex_bound_tightening_peers, m) {
  m.def("ineq_red_literal_remarking",
        [](BoundsMatrix bounds, const ConstraintMatrix& a, const ConstraintBounds& lower,
           const ConstraintBounds& upper) {
          const detail::CsrView<float> view = api::view_of(a);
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
    const detail::ColumnIndex index(api::view_of(a), false, check);
    const auto c = run(bounds, a, lower, upper, [&](int k, detail::Worklist& flags) {
      index.for_each_row(k, [&](int i) { flags.set(i); });
    });
    return std::make_tuple(c.passes, c.visits, c.entries, c.changes);
  });
}
