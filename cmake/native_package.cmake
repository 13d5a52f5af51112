# The native API for C++ programs: the target dornvex::dornvex, and the
# installed CMake package that provides it to find_package(dornvex CONFIG).
#
# A consumer links this one target.  dornvex/analyses.hpp needs only Eigen
# (the library dornvex::analyses); dornvex/dornvex.hpp adds the header-only
# form of ineq_red_old that takes NumPy arrays (dornvex/numpy_arrays.hpp),
# whose pybind11 code calls into the Python library, so the target carries
# Eigen, the pybind11 headers and the Python embedding library along with
# the analyses.

if(NOT TARGET Python::Python)
  message(STATUS "dornvex: no Python embedding library found, the native target dornvex::dornvex is not defined")
  return()
endif()

add_library(dornvex INTERFACE)
add_library(dornvex::dornvex ALIAS dornvex)
target_link_libraries(dornvex INTERFACE dornvex_analyses pybind11::embed)

# Every target of the native API; the installed package exports them all
# under the namespace dornvex::.  A further library of the API is installed
# and exported by adding it here (and linking it from the dornvex target).
set(DORNVEX_NATIVE_TARGETS dornvex_analyses dornvex)

if(NOT DORNVEX_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)
set(DORNVEX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/dornvex"
    CACHE STRING "Where the CMake package files of dornvex are installed")

install(TARGETS ${DORNVEX_NATIVE_TARGETS} EXPORT dornvexTargets COMPONENT native
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/dornvex DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT native)
install(EXPORT dornvexTargets NAMESPACE dornvex:: DESTINATION ${DORNVEX_INSTALL_CMAKEDIR}
        COMPONENT native)

# The dependencies are found again by the consumer.  Eigen and pybind11 may
# have come from Python packages of the build environment (cmeel-eigen, pip's
# pybind11), which no default search path reaches: the directories found here
# are recorded as hints, and so is the interpreter, whose headers and library
# the analyses were compiled against.
set(DORNVEX_FOUND_PYTHON_EXECUTABLE "${Python_EXECUTABLE}")
set(DORNVEX_FOUND_PYTHON_VERSION "${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}")
set(DORNVEX_FOUND_PYBIND11_DIR "${pybind11_DIR}")
set(DORNVEX_FOUND_EIGEN3_DIR "${Eigen3_DIR}")
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/dornvexConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/dornvexConfig.cmake
  INSTALL_DESTINATION ${DORNVEX_INSTALL_CMAKEDIR})
# 0.x releases: a new minor version may change the API.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/dornvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dornvexConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/dornvexConfigVersion.cmake
        DESTINATION ${DORNVEX_INSTALL_CMAKEDIR} COMPONENT native)
