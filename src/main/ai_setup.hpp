// Connects the AI client to its two callers: the phone's rewrite op and the
// dashboard's test route. Kept apart from tasks.cpp so that the phone
// protocol's names and the desktop's never meet in one file.
#pragma once

namespace qb {

struct DashboardOptions;

// Installs the phone's rewrite starter (before any phone socket opens) and
// gives the dashboard its test function.
void set_up_ai(DashboardOptions& dashboard);

}  // namespace qb
