/*
 * Copies parameter values into buffers, one per index, and keeps the bind array that points into
 * them. Set stores the values and calls Rebind when an address or type in that array is out of
 * date; until MarkBound is called, it goes on returning true for a statement with parameters.
 */
#include "conn/param_binding.h"

#include <cstring>

namespace tavrick::conn {
namespace {
// Ids and keys are short: a text buffer this size is bound once and never
// moves.
constexpr size_t kTextReserve = 64;
}  // namespace

bool ParamBinding::Set(std::span<const Param> params) {
  size_t n = params.size();
  if (n != kinds_.size()) {
    binds_.assign(n, MYSQL_BIND{});
    kinds_.assign(n, Param::Kind::kInt);
    ints_.assign(n, 0);
    uints_.assign(n, 0);
    texts_.assign(n, std::string());
    for (std::string& t : texts_) t.reserve(kTextReserve);
    lengths_.assign(n, 0);
    // Each kind restarts as kInt, so an integer parameter would not count as changed; this forces
    // the rebind after the vectors moved.
    bound_ = false;
  }
  bool rebind = !bound_;
  for (size_t i = 0; i < n; ++i) {
    const Param& p = params[i];
    if (kinds_[i] != p.kind) {
      kinds_[i] = p.kind;
      rebind = true;
    }
    switch (p.kind) {
      case Param::Kind::kInt: ints_[i] = p.i; break;
      case Param::Kind::kUint: uints_[i] = p.u; break;
      case Param::Kind::kText: {
        // Growth past the capacity moves the characters, and the old bind would then point at
        // freed memory.
        const char* before = texts_[i].data();
        texts_[i].assign(p.text);
        if (texts_[i].data() != before) rebind = true;
        lengths_[i] = texts_[i].size();
        break;
      }
    }
  }
  if (rebind) Rebind();
  return rebind && n > 0;
}

void ParamBinding::Rebind() {
  for (size_t i = 0; i < binds_.size(); ++i) {
    MYSQL_BIND& b = binds_[i];
    std::memset(&b, 0, sizeof b);
    switch (kinds_[i]) {
      case Param::Kind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
        break;
      case Param::Kind::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &uints_[i];
        b.is_unsigned = 1;
        break;
      case Param::Kind::kText:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts_[i].data();
        // Read through the pointer at each execution, so a text of another length needs no new
        // binding.
        b.length = &lengths_[i];
        break;
    }
  }
}

}  // namespace tavrick::conn
