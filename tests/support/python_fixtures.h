// Test fixtures written by a Python script from tests/fixtures/ (numpy and
// h5py come from the system Python named by PALLOMIR_PYTHON).
#pragma once

#include <string>

namespace pm::testing {

// Runs tests/fixtures/<script> with a fresh directory under the build tree as
// its one argument, once per process and script; returns that directory, or
// an empty string when the script failed.
std::string python_fixture_dir(const std::string& script);

}  // namespace pm::testing
