#include "main/ai_setup.hpp"

#include "ai/chat_completion.hpp"
#include "dashboard/dashboard_server.hpp"
#include "phone/ai_rewrite.hpp"

namespace qb {

AiRewriteStarter set_up_ai(DashboardOptions& dashboard) {
  dashboard.ai_test = [](const Config& config) { return ai_test_answer(config); };
  return make_ai_rewrite_starter();
}

}  // namespace qb
