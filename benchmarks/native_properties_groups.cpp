// Native timing of define_constraints_properties and get_free_variables_groups,
// without the Python conversions: the figure that bench_properties_groups.py
// sets beside the time of the Python call.
//
// Usage: native_properties_groups FILE REPEATS
// FILE holds a CSR matrix as raw little-endian arrays: int64 rows, int64
// columns, int64 stored entries, then indptr (int32, rows + 1), indices
// (int32) and data (float32).  Prints one line of best-of-REPEATS seconds:
//   properties_build properties_release groups_build groups_release
// where build is the analysis itself and release the destruction of its
// result (which the Python call also pays, after converting the result).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <vector>

#include "dornvex/analyses.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

template <typename T>
void read(std::ifstream& in, T* out, std::size_t count) {
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count * sizeof(T)));
  if (!in) {
    std::cerr << "short read\n";
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: native_properties_groups FILE REPEATS\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 2;
  }
  std::int64_t header[3];
  read(in, header, 3);
  const std::int64_t rows = header[0], cols = header[1], stored = header[2];
  std::vector<int> indptr(static_cast<std::size_t>(rows + 1));
  std::vector<int> indices(static_cast<std::size_t>(stored));
  std::vector<float> data(static_cast<std::size_t>(stored));
  read(in, indptr.data(), indptr.size());
  read(in, indices.data(), indices.size());
  read(in, data.data(), data.size());
  const Eigen::Map<const Dornvex::ConstraintMatrix> view(rows, cols, stored, indptr.data(),
                                                         indices.data(), data.data());
  const Dornvex::ConstraintMatrix matrix = view;
  const int repeats = std::max(1, std::atoi(argv[2]));

  const double inf = std::numeric_limits<double>::infinity();
  double p_build = inf, p_release = inf, g_build = inf, g_release = inf;
  volatile std::size_t sink = 0;  // keeps the results observable
  for (int r = 0; r < repeats; ++r) {
    {
      // The by-value argument is a copy of the matrix, made within the timed
      // call (Eigen's SparseMatrix has no move constructor), as any caller
      // pays it.
      const auto t0 = Clock::now();
      auto* result =
          new Dornvex::ConstraintProperties(Dornvex::define_constraints_properties(matrix));
      const auto t1 = Clock::now();
      sink += std::get<3>(*result).size();
      delete result;
      const auto t2 = Clock::now();
      p_build = std::min(p_build, seconds(t0, t1));
      p_release = std::min(p_release, seconds(t1, t2));
    }
    {
      const auto t0 = Clock::now();
      auto* result = new std::vector<Dornvex::Group>(Dornvex::get_free_variables_groups(matrix));
      const auto t1 = Clock::now();
      sink += result->size();
      delete result;
      const auto t2 = Clock::now();
      g_build = std::min(g_build, seconds(t0, t1));
      g_release = std::min(g_release, seconds(t1, t2));
    }
  }
  std::printf("%.9f %.9f %.9f %.9f\n", p_build, p_release, g_build, g_release);
  return 0;
}
