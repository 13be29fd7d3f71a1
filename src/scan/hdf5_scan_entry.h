// Entry of the HDF5 scan formats (kikuchipy, Bruker and EDAX h5ebsd, Oxford
// h5oina, EMsoft patterns) into scan opening.
#pragma once

#include "engine/error.h"
#include "scan/scan.h"

namespace pm {

// Fills scan from an HDF5 first file; publishes the unsupported-feature
// detail when the file uses a structure the reader does not cover.
[[nodiscard]] ErrorCode open_hdf5_scan(Scan& scan, const ScanOpenOptions& options);

}  // namespace pm
