// A sink that keeps each write apart, to check that every message or entry
// is one write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/sink.h"

namespace tavrick::testing {

class RecordingSink : public Sink {
 public:
  void Write(std::string_view text) override { writes_.emplace_back(text); }
  const std::vector<std::string>& writes() const { return writes_; }
  std::string text() const {
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

 private:
  std::vector<std::string> writes_;
};

}  // namespace tavrick::testing
