/*
 * Parses a run's output into per-row claims and holds them against the link report built from the
 * table. ReadClaims gathers claims page by page; FalseClaims and SilentlyMissed then compare the
 * result with the report and return an empty string when they find nothing to complain about.
 */
#include "support/claimed_links.h"

#include <regex>
#include <sstream>

namespace tavrick::testing {
namespace {

// "N what: first, second, ..." for a list of findings; "" for none.
std::string Summary(const std::vector<std::string>& found, const std::string& what) {
  if (found.empty()) return "";
  std::string text = std::to_string(found.size()) + " " + what + ":";
  // Two findings "a" and "b" give "2 what: a; b;". With twelve, the count still says 12 but the
  // list stops after ten.
  for (size_t i = 0; i < found.size() && i < 10; ++i) text += " " + found[i] + ";";
  if (found.size() > 10) text += " ...";
  return text;
}

}  // namespace

OutputClaims ReadClaims(const std::string& out) {
  // Groups 1-2 belong to an update, 3-4 to a failed update, 5-6 to a failed lookup and 7 to a
  // changed row. The "Found" form has no group, so it falls through every branch below.
  static const std::regex line(
      "Found \\d+ events|Updated log (\\d+) to transaction (.*)|Failed to update log (\\d+): (.*)|"
      "Failed to look up transaction for log (\\d+): (.*)|Log (\\d+) changed meanwhile, left as it is");
  OutputClaims claims;
  std::map<std::string, std::string> page;
  auto end_page = [&] {
    // The first page's transaction stays in linked; a second page claiming the same row adds it to
    // repeated, even with the same transaction.
    for (auto& [id, tx] : page)
      if (!claims.linked.emplace(id, tx).second) claims.repeated.push_back(id);
    page.clear();
  };
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // The line that fails the page query ends in "Found 0 events" too.
    if (l.ends_with(" events") && l.find("Found ") != std::string::npos) end_page();
    if (!std::regex_match(l, m, line)) continue;
    if (m[1].matched) {
      page[m[1]] = m[2];
    } else if (m[3].matched) {
      // Takes back a claim of the current page only; one already moved to linked by end_page
      // stays.
      page.erase(m[3]);
      claims.failed[m[3]] = m[4];
    } else if (m[5].matched) {
      claims.failed[m[5]] = m[6];
    } else if (m[7].matched) {
      page.erase(m[7]);
      claims.changed.insert(m[7]);
    }
  }
  // No "Found" line follows the last page, so without this call its claims would be lost.
  end_page();
  return claims;
}

std::string FalseClaims(const OutputClaims& claims, const LinkReport& report) {
  std::vector<std::string> open, other;
  for (const auto& [id, tx] : claims.linked) {
    auto it = report.links.find(id);
    if (it == report.links.end()) open.push_back(id + " (" + tx + ")");
    else if (it->second != tx) other.push_back(id + " (" + tx + ", holds " + it->second + ")");
  }
  std::string text;
  for (const std::string& part : {Summary(open, "rows claimed linked are open"),
                                  Summary(other, "rows claimed linked hold another link"),
                                  Summary(claims.repeated, "rows claimed in two pages")})
    if (!part.empty()) text += (text.empty() ? "" : " ") + part;
  return text;
}

std::string SilentlyMissed(const OutputClaims& claims, const LinkReport& report) {
  std::vector<std::string> silent;
  for (const std::string& id : report.missed)
    if (!claims.failed.count(id)) silent.push_back(id);
  return Summary(silent, "rows are open with no line saying why");
}

}  // namespace tavrick::testing
