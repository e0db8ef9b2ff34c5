/*
 * Fills a DsnConfig from the text of "key=value" items. ApplyDsnParams cuts out the items and
 * passes those with a "=" to ApplyParam, which tries the two key tables, then the keys with rules
 * of their own, and last keeps the pair as a server variable. A value is proved good before its
 * field is written, so a bad item leaves its own field alone, but the items before it stay
 * applied.
 */
#include "dsn/dsn_params.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "dsn/duration_text.h"
#include "dsn/percent_decode.h"
#include "dsn/zone_name.h"
#include "util/quote.h"

namespace tavrick::dsn {
namespace {

// A key that sets one field of the configuration.
template <typename T>
struct FieldParam {
  std::string_view key;
  T DsnConfig::*field;
};

// Member pointers let one branch in ApplyParam serve all these keys. A flag left out of the table
// would not fail but end up among the server variables.
constexpr FieldParam<bool> kBoolParams[] = {
    {"allowAllFiles", &DsnConfig::allowAllFiles},
    {"allowCleartextPasswords", &DsnConfig::allowCleartextPasswords},
    {"allowFallbackToPlaintext", &DsnConfig::allowFallbackToPlaintext},
    {"allowNativePasswords", &DsnConfig::allowNativePasswords},
    {"allowOldPasswords", &DsnConfig::allowOldPasswords},
    {"checkConnLiveness", &DsnConfig::checkConnLiveness},
    {"clientFoundRows", &DsnConfig::clientFoundRows},
    {"columnsWithAlias", &DsnConfig::columnsWithAlias},
    {"interpolateParams", &DsnConfig::interpolateParams},
    {"multiStatements", &DsnConfig::multiStatements},
    {"parseTime", &DsnConfig::parseTime},
    {"rejectReadOnly", &DsnConfig::rejectReadOnly},
};

constexpr FieldParam<int64_t> kDurationParams[] = {
    {"timeout", &DsnConfig::timeoutNs},
    {"readTimeout", &DsnConfig::readTimeoutNs},
    {"writeTimeout", &DsnConfig::writeTimeoutNs},
};

// Compares whole keys, case included, and gives null when none matches.
template <typename T, size_t N>
const FieldParam<T>* FindParam(const FieldParam<T> (&params)[N], std::string_view key) {
  for (const FieldParam<T>& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// Takes the raw text, so "%31" does not count as "1". An empty result lets ReadTls go on to the
// mode names, while ApplyParam turns it into an error.
std::optional<bool> ReadBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// An optional sign and decimal digits only, within the signed 64-bit range.
Result<int64_t> ReadInt64(std::string_view key, std::string_view v) {
  auto fail = [&](const char* why) {
    return Status::Error("invalid " + std::string(key) + " value " + Quote(v) + ": " + why);
  };
  std::string_view digits = v;
  const bool negative = !digits.empty() && digits[0] == '-';
  // Only one sign is dropped: "+-1" leaves "-1", whose "-" the digit loop refuses.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty()) return fail("not a decimal integer");
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("not a decimal integer");
    // Built downwards so that the most negative value fits.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, c - '0', &n)) {
      return fail("out of range");
    }
  }
  if (negative) return n;
  // The loop holds the negated value. "9223372036854775808" reaches INT64_MIN without overflow,
  // but its positive form does not fit; with a leading "-" the same digits have already returned
  // above.
  if (n == INT64_MIN) return fail("out of range");
  return -n;
}

std::string Lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Sets the mode only, as a later tls item may still change it. Mode names match in any letter
// case, truth values just in ReadBool's spellings, so "tRUE" is an error.
Status ReadTls(std::string_view v, DsnConfig& cfg) {
  if (std::optional<bool> b = ReadBool(v)) {
    cfg.tls = *b ? TlsMode::kVerified : TlsMode::kOff;
  } else if (std::string lower = Lower(v); lower == "skip-verify") {
    cfg.tls = TlsMode::kSkipVerify;
  } else if (lower == "preferred") {
    cfg.tls = TlsMode::kPreferred;
  } else {
    return Status::Error("invalid value / unknown config name: " + std::string(v));
  }
  return Status();
}

Status ReadLoc(std::string_view v, DsnConfig& cfg) {
  // Decoded first so that the check sees the name that will be stored: "Europe%2FBerlin" is
  // checked as "Europe/Berlin".
  Result<std::string> name = PercentDecode(v);
  if (!name.ok()) return name.status().Wrap("invalid value for time zone name: ");
  if (Status s = CheckZoneName(*name); !s.ok()) return s;
  cfg.loc = name->empty() ? "UTC" : *name;
  return Status();
}

// Keys not known here are server variables, set after login.
Status AddServerVariable(std::string_view key, std::string_view v, DsnConfig& cfg) {
  Result<std::string> value = PercentDecode(v);
  if (!value.ok()) return value.status();
  // A duplicate replaces the value in place, so the variable keeps the position of its first use.
  for (auto& [k, old] : cfg.serverVariables) {
    if (k == key) {
      old = *value;
      return Status();
    }
  }
  cfg.serverVariables.emplace_back(key, *value);
  return Status();
}

Status ApplyParam(std::string_view key, std::string_view v, DsnConfig& cfg) {
  if (const FieldParam<bool>* p = FindParam(kBoolParams, key)) {
    std::optional<bool> b = ReadBool(v);
    if (!b) return Status::Error("invalid bool value: " + std::string(v));
    cfg.*p->field = *b;
    return Status();
  }
  if (const FieldParam<int64_t>* p = FindParam(kDurationParams, key)) {
    Result<int64_t> ns = ParseDurationText(v);
    if (!ns.ok()) return ns.status();
    cfg.*p->field = *ns;
    return Status();
  }
  if (key == "collation") {
    // Checked against the collation table at connect.
    cfg.collation = std::string(v);
    return Status();
  }
  if (key == "compress") return Status::Error("compression not implemented yet");
  if (key == "strict") {
    return Status::Error("strict mode has been removed; drop the strict parameter");
  }
  if (key == "loc") return ReadLoc(v, cfg);
  if (key == "maxAllowedPacket") {
    Result<int64_t> n = ReadInt64(key, v);
    if (!n.ok()) return n.status();
    cfg.maxAllowedPacket = *n;
    return Status();
  }
  if (key == "serverPubKey") {
    // No server public key is installed in the client, so every name fails.
    Result<std::string> name = PercentDecode(v);
    if (!name.ok()) return name.status().Wrap("invalid value for server pub key name: ");
    return Status::Error("invalid value / unknown server pub key name: " + *name);
  }
  if (key == "tls") return ReadTls(v, cfg);
  return AddServerVariable(key, v, cfg);
}

}  // namespace

Status ApplyDsnParams(std::string_view text, DsnConfig& cfg) {
  size_t start = 0;
  // For "a=1&b=2" the starts are 0, 4 and 8; 8 is past the size of 7 and ends the loop. Empty text
  // or a trailing "&" gives an empty item, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    start = end + 1;
    // The first "=" splits, so "init=a=b" has the value "a=b".
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (Status s = ApplyParam(item.substr(0, eq), item.substr(eq + 1), cfg); !s.ok()) return s;
  }
  return Status();
}

}  // namespace tavrick::dsn
