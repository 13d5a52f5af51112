// The Python module `dornvex`: registration of the analyses.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "checked_sparse.hpp"
#include "dornvex/dornvex.hpp"

namespace py = pybind11;
using dornvex_python::Checked;

// Parameters are named for the signatures and help() but stay positional
// only (py::pos_only): a keyword argument raises TypeError.
PYBIND11_MODULE(dornvex, m) {
  m.def(
      "get_free_variables_groups",
      [](Checked<Dornvex::ConstraintMatrix> constraints) {
        return Dornvex::get_free_variables_groups(std::move(constraints.value));
      },
      "Groups (rows, columns) of constraints and variables linked by nonzero coefficients.",
      py::arg("constraints"), py::pos_only());
  m.def("ineq_red_old", &Dornvex::ineq_red_old,
        "Tightens variable bounds in place by propagation through flat constraint tables.",
        py::arg("bounds"), py::arg("lower"), py::arg("upper"), py::arg("columns"),
        py::arg("magnitudes"), py::arg("signs"), py::arg("rows"), py::pos_only());
  m.def(
      "ineq_red",
      [](Dornvex::BoundsMatrix bounds, Checked<Dornvex::ConstraintMatrix> constraints,
         Checked<Dornvex::ConstraintBounds> lower, Checked<Dornvex::ConstraintBounds> upper) {
        return Dornvex::ineq_red(std::move(bounds), std::move(constraints.value), lower.value,
                                 upper.value);
      },
      "Tightens variable bounds by propagation through a sparse constraint matrix.",
      py::arg("bounds"), py::arg("constraints"), py::arg("lower"), py::arg("upper"),
      py::pos_only());
  // The caller's matrix is copied on entry; the function reduces that copy
  // and returns a further, compressed copy of it.
  m.def(
      "to_reduced_row_echelon_form",
      [](Checked<Dornvex::EliminationMatrix> matrix) {
        return Dornvex::to_reduced_row_echelon_form(matrix.value);
      },
      "Gauss-Jordan elimination of a float64 matrix whose last two columns are right-hand sides.",
      py::arg("matrix"), py::pos_only());
  m.def(
      "extract_determinable_variables",
      [](Checked<Dornvex::ConstraintMatrix> constraints, float tolerance, bool flag) {
        return Dornvex::extract_determinable_variables(std::move(constraints.value), tolerance,
                                                       flag);
      },
      "Constraints with exactly one coefficient above the tolerance, and that variable.",
      py::arg("constraints"), py::arg("tolerance"), py::arg("flag"), py::pos_only());
  m.def(
      "define_constraints_properties",
      [](Checked<Dornvex::ConstraintMatrix> constraints) {
        return Dornvex::define_constraints_properties(std::move(constraints.value));
      },
      "Per constraint its nonzero columns, magnitudes and signs; per variable its positions.",
      py::arg("constraints"), py::pos_only());
  m.attr("__version__") = DORNVEX_VERSION;
}
