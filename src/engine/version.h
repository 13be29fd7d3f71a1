// The library version, as pm_version reports it and result texts name it.
#pragma once

namespace pm {

inline constexpr char kVersionText[] = "0.1.0";

}  // namespace pm
