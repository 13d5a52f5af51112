// Ctrl-C during a long analysis.
//
// The analyses ask a stop callback now and then.  The one given from Python
// only looks whether SIGINT has arrived (PyOS_InterruptOccurred, an atomic
// flag: no Python code runs), so the arrays that the analysis reads in place
// cannot change under it.  When SIGINT has arrived it is noted again for the
// interpreter (PyErr_SetInterrupt) and the analysis stops; once everything
// the analysis built is released, the interpreter runs the Python handler of
// SIGINT.  The default handler raises KeyboardInterrupt, which the call
// raises.  A handler that returns without raising means that the call is to
// go on: since that handler may have changed the arguments, the analysis
// then starts again from them, with every check repeated.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include "dornvex/analyses.hpp"

namespace dornvex_python {

inline const Dornvex::StopCallback& python_stop() {
  static const Dornvex::StopCallback stop = [] {
    if (!PyOS_InterruptOccurred()) return false;
    PyErr_SetInterrupt();
    return true;
  };
  return stop;
}

// Runs attempt() until it returns; attempt must read its arguments afresh.
template <typename Attempt>
auto interruptible(Attempt&& attempt) -> decltype(attempt()) {
  for (;;) {
    try {
      return attempt();
    } catch (const Dornvex::Stopped&) {
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
  }
}

}  // namespace dornvex_python
