// The Python module `dornvex`: registration of the analyses.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "checked_sparse.hpp"
#include "dornvex/dornvex.hpp"

using dornvex_python::Checked;

PYBIND11_MODULE(dornvex, m) {
  m.def("get_free_variables_groups", [](Checked<Dornvex::ConstraintMatrix> constraints) {
    return Dornvex::get_free_variables_groups(std::move(constraints.value));
  });
  m.def("ineq_red_old", &Dornvex::ineq_red_old);
  m.def("ineq_red",
        [](Dornvex::BoundsMatrix bounds, Checked<Dornvex::ConstraintMatrix> constraints,
           Checked<Dornvex::ConstraintBounds> lower, Checked<Dornvex::ConstraintBounds> upper) {
          return Dornvex::ineq_red(std::move(bounds), std::move(constraints.value), lower.value,
                                   upper.value);
        });
  // The caller's matrix is copied on entry; the function reduces that copy
  // and returns a further, compressed copy of it.
  m.def("to_reduced_row_echelon_form", [](Checked<Dornvex::EliminationMatrix> matrix) {
    return Dornvex::to_reduced_row_echelon_form(matrix.value);
  });
  m.def("extract_determinable_variables",
        [](Checked<Dornvex::ConstraintMatrix> constraints, float tolerance, bool flag) {
          return Dornvex::extract_determinable_variables(std::move(constraints.value), tolerance,
                                                         flag);
        });
  m.def("define_constraints_properties", [](Checked<Dornvex::ConstraintMatrix> constraints) {
    return Dornvex::define_constraints_properties(std::move(constraints.value));
  });
}
