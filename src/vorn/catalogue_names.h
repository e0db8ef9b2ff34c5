// Matching a name in the server's catalogue as the server resolves it in a
// statement. The catalogue compares its names without regard to case, but
// with lower_case_table_names=0 the server tells `vorn_access_point_log`
// from `VORN_ACCESS_POINT_LOG`, and both may exist; otherwise it folds
// names to lower case. A text fragment, so that a catalogue query stays one
// constant read in its own round trip.
#pragma once

// SQL: whether the catalogue's `column` names what `name` (an SQL
// expression, e.g. database() or a quoted lower-case name) names.
#define TAVRICK_SAME_CATALOGUE_NAME(column, name)                                       \
  "binary if(@@lower_case_table_names = 0, " column ", lower(" column ")) = "           \
  "if(@@lower_case_table_names = 0, " name ", lower(" name "))"
