// The HDF5 scan formats: kikuchipy, Bruker and EDAX h5ebsd, Oxford h5oina and
// EMsoft pattern files. Finds the scan inside the file, tells its dialect,
// opens the pattern dataset and reads what the file states into the header,
// with every vendor's pattern centre converted to the system's convention.
#pragma once

#include "engine/error.h"
#include "io/hdf5.h"
#include "scan/scan.h"

namespace pm {

// The pattern dataset of an HDF5 scan, kept open for pattern reading.
struct Hdf5ScanPatterns final : Hdf5Patterns {
  Hdf5File h5;      // reads the Scan's first file
  Hdf5Dataset ds;

  uint32_t rank() const override { return ds.rank; }
  ErrorCode read_rows(uint64_t first, uint64_t count, void* out, uint64_t out_len) override {
    return hdf5_read_rows(h5, ds, first, count, out, out_len);
  }
  ErrorCode read_row_list(const uint64_t* rows, size_t n, void* out, uint64_t out_len) override {
    return hdf5_read_row_list(h5, ds, rows, n, out, out_len);
  }
};

// Fills scan from its first file. On any failure after the file was opened
// as HDF5, the unsupported-feature detail is published (empty unless an
// uncovered feature was met). NotHdf5, UnsupportedHdf5, NoScanInFile,
// NoPatternsInFile, UnsupportedPixelType, ScanIsNotAFullGrid, and the
// reader's structure and read errors.
[[nodiscard]] ErrorCode read_hdf5_scan(Scan& scan, const ScanOpenOptions& options);

}  // namespace pm
