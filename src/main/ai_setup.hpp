// Connects the AI client to its two callers: the phone's rewrite op and the
// dashboard's test route. Kept apart from tasks.cpp so that the phone
// protocol's names and the desktop's never meet in one file.
#pragma once

#include "phone/phone_host.hpp"

namespace qb {

struct DashboardOptions;

// Gives the dashboard its test function and returns the phone's rewrite
// starter, for the hosts of both phone transports.
AiRewriteStarter set_up_ai(DashboardOptions& dashboard);

}  // namespace qb
