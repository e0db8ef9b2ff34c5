// A command-line option parser: text and yes/no options, one or two leading
// dashes, "name=value" or (text options) the value in the next argument.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/sink.h"

namespace tavrick {

// Where one value of an option came from: the bytes of args[arg] from
// `offset` to its end.
struct ValueSource {
  size_t arg;
  size_t offset;
};

class FlagSet {
 public:
  enum class Outcome {
    kDone,   // parsing reached the end or a stopping argument
    kHelp,   // -h: the usage printer has run
    kError,  // the message and the usage text have been written
  };

  // Messages go to `output`; so does the default usage printer.
  explicit FlagSet(Sink& output);
  // The default usage printer refers to this object.
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void DefineText(std::string name, std::string default_value, std::string usage);
  void DefineBool(std::string name, bool default_value, std::string usage);
  // Replaces the usage printer run after an error and for -h.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses the arguments after the program name. Stops at the first argument
  // that is not an option (not consumed; "--" is), or at the first error.
  Outcome Parse(const std::vector<std::string_view>& args);

  // Values after Parse (the defaults before). The name must be defined.
  const std::string& Text(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // Every argument a text option took a value from, in order.
  const std::vector<ValueSource>& Sources(std::string_view name) const;

  // One entry per option, sorted by name, each entry one write.
  void PrintDefaults(Sink& out) const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string usage;
    std::string default_text;
    bool default_bool = false;
    std::string text;
    bool yes = false;
    std::vector<ValueSource> sources;
  };

  Outcome Fail(const std::string& message);
  const Flag& Find(std::string_view name) const;

  Sink& output_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> flags_;  // byte order of names
};

}  // namespace tavrick
