#include "conn/param_binding.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavrick::conn {
namespace {

// What the library would read from bind `i` at the next execution.
std::string Bound(ParamBinding& b, size_t i) {
  const MYSQL_BIND& bind = b.binds()[i];
  switch (bind.buffer_type) {
    case MYSQL_TYPE_LONGLONG: {
      if (bind.is_unsigned) return "u" + std::to_string(*static_cast<const uint64_t*>(bind.buffer));
      return "i" + std::to_string(*static_cast<const int64_t*>(bind.buffer));
    }
    case MYSQL_TYPE_STRING: return "t" + std::string(static_cast<const char*>(bind.buffer), *bind.length);
    default: return "?";
  }
}

TEST(ParamBindingTest, ValuesReachTheBoundBuffersAndRebindOnlyWhenNeeded) {
  ParamBinding b;
  struct Step {
    std::vector<Param> params;
    bool rebind;
    std::vector<std::string> bound;
  } steps[] = {
      {{Param::Int(1), Param::Text("L1")}, true, {"i1", "tL1"}},
      // Same kinds, short texts: the values change in place.
      {{Param::Int(-2), Param::Text("")}, false, {"i-2", "t"}},
      {{Param::Int(3), Param::Text(std::string(64, 'k'))}, false, {"i3", "t" + std::string(64, 'k')}},
      // A text past the buffer moves it; a new kind needs a new type.
      {{Param::Int(4), Param::Text(std::string(65, 'x'))}, true, {"i4", "t" + std::string(65, 'x')}},
      {{Param::Uint(18446744073709551615u), Param::Text("y")}, true, {"u18446744073709551615", "ty"}},
      {{Param::Uint(5), Param::Text(std::string("a\0b", 3))}, false, {"u5", std::string("ta\0b", 4)}},
      // Another count of parameters starts over.
      {{Param::Text("only")}, true, {"tonly"}},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    EXPECT_EQ(b.Set(s.params), s.rebind);
    b.MarkBound();
    for (size_t i = 0; i < s.bound.size(); ++i) EXPECT_EQ(Bound(b, i), s.bound[i]) << i;
  }
  // Forgotten bindings are handed over again.
  b.Forget();
  EXPECT_TRUE(b.Set(std::vector<Param>{Param::Text("only")}));
  EXPECT_FALSE(ParamBinding().Set({}));  // nothing to bind
}

}  // namespace
}  // namespace tavrick::conn
