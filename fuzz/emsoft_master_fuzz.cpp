// Feeds arbitrary bytes to the EMsoft master loader (through the HDF5
// reader) and, when a master loads, to the symmetry detection.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "io/cached_file.h"
#include "io/hdf5.h"
#include "phase/emsoft_master.h"
#include "phase/symmetry_detection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      "/tmp/pallomir-emsoft-fuzz-" + std::to_string(getpid()) + ".h5";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  pm::Result<pm::CachedFile> file = pm::open_cached(path);
  if (!file.ok()) return 0;
  pm::CachedFile cached = file.take();
  pm::Hdf5File h5;
  if (pm::hdf5_open(cached, h5) == pm::ErrorCode::None) {
    pm::Result<pm::MasterPattern> master = pm::load_emsoft_master(h5);
    if (master.ok()) (void)pm::detect_master_symmetry(master.value());
  }
  pm::close_cached(cached);
  return 0;
}
