// The benches' reading of the library's GPU timing report: the whole text,
// and its kernel lines ("<ms> ms <dispatches> <label>") without the total.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pallomir.h"

namespace bench {

// The timing report as it stands, read and cleared.
inline std::string profile_report(PmEngine* handle) {
  std::string text(1 << 16, '\0');
  const uint64_t len = pm_profile_report(handle, text.data(), text.size());
  text.resize(len < text.size() ? len : text.size());
  return text;
}

struct ProfileLine {
  double ms;
  unsigned dispatches;
  std::string label;  // "<module>/<entry>@<workgroup size>"
};

inline std::vector<ProfileLine> profile_lines(const std::string& text) {
  std::vector<ProfileLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    double ms = 0;
    unsigned dispatches = 0;
    char label[128];
    if (std::sscanf(line.c_str(), "%lf ms %u %127s", &ms, &dispatches, label) != 3) continue;
    if (std::string(label) == "dispatches") continue;  // the total line
    lines.push_back({ms, dispatches, label});
  }
  return lines;
}

}  // namespace bench
