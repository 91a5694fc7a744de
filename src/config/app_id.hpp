// The identifier this program shows to network services in place of the
// machine id, which stays on the machine.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// HMAC-SHA-256 of the given machine id under the application's fixed key, as
// 64 lower-case hex digits.
std::string app_machine_id_for(std::string_view machine_id);

// app_machine_id_for(machine_id()), computed once.
const std::string& app_machine_id();

}  // namespace qb
