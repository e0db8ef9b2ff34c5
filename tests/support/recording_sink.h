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
  void Write(std::string_view text) override {
    if (failed()) return;
    if (fail_after_ == 0) {
      fail_after_ = -2;  // this write and every later one are lost
      return;
    }
    if (fail_after_ > 0) --fail_after_;
    writes_.emplace_back(text);
  }
  bool failed() const override { return fail_after_ == -2; }
  // Writes fail from the (n+1)th on, as on a full disk.
  void FailAfter(int n) { fail_after_ = n; }
  const std::vector<std::string>& writes() const { return writes_; }
  std::string text() const {
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

 private:
  std::vector<std::string> writes_;
  int fail_after_ = -1;
};

}  // namespace tavrick::testing
