// Master patterns from EMsoft HDF5 master files (EBSD, TKD or ECP): the
// hemisphere sheets of every energy bin and atom set summed with weights
// from the Monte-Carlo energy histogram.
#pragma once

#include "engine/error.h"
#include "io/hdf5.h"
#include "phase/master_pattern.h"

namespace pm {

// Source label "emsoft". NotAMasterPattern, UnsupportedType, OutOfMemory or
// an error of the HDF5 reader.
Result<MasterPattern> load_emsoft_master(Hdf5File& h5);

}  // namespace pm
