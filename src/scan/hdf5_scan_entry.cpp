/*
 * Forwards scan opening to the HDF5 reader, unchanged in both directions.
 */
#include "scan/hdf5_scan_entry.h"

#include "scan/hdf5_scan.h"

namespace pm {

ErrorCode open_hdf5_scan(Scan& scan, const ScanOpenOptions& options) {
  return read_hdf5_scan(scan, options);
}

}  // namespace pm
