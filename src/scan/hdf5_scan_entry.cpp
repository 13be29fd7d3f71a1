#include "scan/hdf5_scan_entry.h"

namespace pm {

// No HDF5 scan reader is built in yet: such files are not a format this
// library can open.
ErrorCode open_hdf5_scan(Scan& /*scan*/, const ScanOpenOptions& /*options*/) {
  return ErrorCode::UnknownScanFormat;
}

}  // namespace pm
