// The tool's eight options.
#pragma once

#include "cli/flags.h"

namespace tavrick {

inline constexpr char kDbUrlOption[] = "vorn-db-url";
inline constexpr char kDbUsernameOption[] = "vorn-db-username";
inline constexpr char kDbPasswordOption[] = "vorn-db-password";
inline constexpr char kSinceOption[] = "since";
inline constexpr char kCheckOption[] = "check";
inline constexpr char kStartOption[] = "start";
inline constexpr char kEndOption[] = "end";
inline constexpr char kHelpOption[] = "help";

// Defines the options with their defaults and usage texts.
void DefineOptions(FlagSet& flags);

}  // namespace tavrick
