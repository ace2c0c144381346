#include "agent/notify/log.hpp"

#include <cstdio>
#include <string>

#include "agent/notify/text.hpp"

namespace brimlet::notify {

void log_line(std::string_view line) {
  std::string text = one_line(line);
  text += '\n';
  // One write per line, so that the lines of threads sharing the output never interleave.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace brimlet::notify
