// The client's own diagnostic lines on standard error:
// "[mysql] 2006/01/02 15:04:05 file.cc:123: message".
#pragma once

#include <string_view>

#include "util/sink.h"

namespace tavrick::conn {

class Diag {
 public:
  explicit Diag(Sink& err) : err_(err) {}
  void Log(const char* file, int line, std::string_view message);

 private:
  Sink& err_;
};

#define TAVRICK_DIAG(diag, msg) (diag).Log(__FILE__, __LINE__, (msg))

}  // namespace tavrick::conn
