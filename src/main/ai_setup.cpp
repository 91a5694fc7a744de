#include "main/ai_setup.hpp"

#include "ai/chat_completion.hpp"
#include "dashboard/dashboard_server.hpp"
#include "relay_client/ai_rewrite.hpp"

namespace qb {

void set_up_ai(DashboardOptions& dashboard) {
  set_ai_rewrite_starter(make_ai_rewrite_starter());
  dashboard.ai_test = [](const Config& config) { return ai_test_answer(config); };
}

}  // namespace qb
