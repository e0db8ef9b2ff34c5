/*
 * Parses options against a table of definitions and prints that table as usage text. Options are
 * defined first, then Parse stores values in the same entries, from which Text, Bool and Sources
 * read them. An error goes through Fail, which writes the message, runs the usage printer and ends
 * the parse; values stored before the error stay in place.
 */
#include "cli/flags.h"

#include <cstdlib>
#include <optional>

#include "util/quote.h"

namespace tavrick {
namespace {

// Only these exact spellings count: "yes", "tRUE" and the empty text give nullopt, which Parse
// reports as an error.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(Sink& output) : output_(output), usage_([this] { PrintDefaults(output_); }) {}

void FlagSet::DefineText(std::string name, std::string default_value, std::string usage) {
  Flag& f = flags_[std::move(name)];
  f.usage = std::move(usage);
  // The default is kept apart from the current text because Parse overwrites the latter, while
  // PrintDefaults must still show the former.
  f.default_text = default_value;
  f.text = std::move(default_value);
}

void FlagSet::DefineBool(std::string name, bool default_value, std::string usage) {
  Flag& f = flags_[std::move(name)];
  f.is_bool = true;
  f.usage = std::move(usage);
  f.default_bool = f.yes = default_value;
}

FlagSet::Outcome FlagSet::Fail(const std::string& message) {
  output_.Write(message + "\n");
  usage_();
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string_view>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // A plain word, a lone "-" or the empty text ends the options.
    if (arg.size() < 2 || arg[0] != '-') return Outcome::kDone;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Outcome::kDone;  // "--" is consumed, nothing follows
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Fail("bad flag syntax: " + std::string(arg));
    ++i;

    // Unset means no "=" was given; "-end=" sets it to an empty text, which is a valid value.
    std::optional<std::string_view> value;
    ValueSource source{i - 1, 0};
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      // For "--pw=b=c" there are 2 dashes and the first "=" is at 2 in the name, so the value
      // "b=c" starts at offset 5.
      source.offset = dashes + eq + 1;
      name = name.substr(0, eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h") {
        usage_();
        return Outcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = it->second;

    if (flag.is_bool) {
      // A yes/no option never looks at the next argument, so in "-check false" the word "false"
      // ends the options.
      if (!value) {
        flag.yes = true;
        continue;
      }
      std::optional<bool> yes = ParseBool(*value);
      if (!yes) {
        return Fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      flag.yes = *yes;
      continue;
    }

    if (!value) {
      // A text option takes the next argument, whatever it looks like.
      if (i == args.size()) return Fail("flag needs an argument: -" + std::string(name));
      // The source must be recorded before i moves past the value; offset 0 means the whole
      // argument is the value.
      source = {i, 0};
      value = args[i++];
    }
    flag.text = std::string(*value);
    // The text keeps only the last value, but all places are recorded, so a caller can also find
    // the earlier ones.
    flag.sources.push_back(source);
  }
  return Outcome::kDone;
}

const FlagSet::Flag& FlagSet::Find(std::string_view name) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) std::abort();  // a programming error: every name used is defined
  return it->second;
}

const std::string& FlagSet::Text(std::string_view name) const { return Find(name).text; }

bool FlagSet::Bool(std::string_view name) const { return Find(name).yes; }

const std::vector<ValueSource>& FlagSet::Sources(std::string_view name) const {
  return Find(name).sources;
}

void FlagSet::PrintDefaults(Sink& out) const {
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    // With " string" added, a text entry is always longer than 4 characters, so only yes/no
    // options with one-byte names keep their usage on the same line.
    if (!flag.is_bool) entry += " string";
    // Short entries keep the usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += flag.usage;
    if (flag.is_bool && flag.default_bool) entry += " (default true)";
    if (!flag.is_bool && !flag.default_text.empty())
      entry += " (default " + Quote(flag.default_text) + ")";
    entry += "\n";
    out.Write(entry);
  }
}

}  // namespace tavrick
