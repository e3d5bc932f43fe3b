// pmtoka --check: whether a run could proceed with this environment and this account, and the
// state of the gateway and queue directories (see common/setup_check.h).
#pragma once

#include <string>
#include <vector>

// Checks in the order in which a run meets each fault, says every finding, and ends the process:
// 0 when a run could proceed (an idle one too), else the status the run would end with.
[[noreturn]] void check_pmtoka(const std::vector<std::string>& operands);
