/*
 * Copies the geometry to and from the public record bytewise, relying on the header's layout
 * assertions.
 */
#include "engine/geometry.h"

#include <cstring>

namespace pm {

void geometry_to_record(const Geometry& geometry, PmGeometry& record) {
  std::memcpy(&record, &geometry, sizeof record);
}

void geometry_from_record(const PmGeometry& record, Geometry& geometry) {
  std::memcpy(static_cast<void*>(&geometry), &record, sizeof geometry);
}

}  // namespace pm
