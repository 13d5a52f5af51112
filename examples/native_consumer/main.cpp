// Finds the variables that single constraints determine, from C++.
//
//   row 0:  2 x1            -> determines x1
//   row 1:  x0 + x1         -> two variables
//   row 2:  1e-9 x1 - 5 x2  -> determines x2 (1e-9 is below the tolerance)
#include <iostream>
#include <vector>

#include <dornvex/dornvex.hpp>

int main() {
  Dornvex::ConstraintMatrix a(3, 3);
  std::vector<Eigen::Triplet<float>> entries{
      {0, 1, 2.f}, {1, 0, 1.f}, {1, 1, 1.f}, {2, 1, 1e-9f}, {2, 2, -5.f}};
  a.setFromTriplets(entries.begin(), entries.end());

  const auto [columns, rows] = Dornvex::extract_determinable_variables(a, 1e-6f, false);
  for (std::size_t k = 0; k < rows.size(); ++k)
    std::cout << "constraint " << rows[k] << " determines variable " << columns[k] << '\n';
  return 0;
}
