// Benchmark-only module: ineq_red with the literal re-marking (every
// constraint looked up per change) and a counting run of ineq_red.  Built
// with -DDORNVEX_BENCHMARKS=ON; never installed.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bounds/bound_tightening_peers.hpp"
#include "checked_sparse.hpp"

using dornvex_python::Checked;

PYBIND11_MODULE(dornvex_bound_tightening_peers, m) {
  m.def("ineq_red_literal_remarking",
        [](Dornvex::BoundsMatrix bounds, Checked<Dornvex::ConstraintMatrix> constraints,
           Checked<Dornvex::ConstraintBounds> lower, Checked<Dornvex::ConstraintBounds> upper) {
          return Dornvex::detail::ineq_red_literal_remarking(
              std::move(bounds), std::move(constraints.value), lower.value, upper.value);
        });
  // (passes, constraint visits, entry steps, changes) of ineq_red.
  m.def("ineq_red_counts",
        [](Dornvex::BoundsMatrix bounds, Checked<Dornvex::ConstraintMatrix> constraints,
           Checked<Dornvex::ConstraintBounds> lower, Checked<Dornvex::ConstraintBounds> upper) {
          const auto c = Dornvex::detail::ineq_red_counts(
              std::move(bounds), std::move(constraints.value), lower.value, upper.value);
          return std::make_tuple(c.passes, c.visits, c.entries, c.changes);
        });
}
