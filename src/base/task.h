// Background tasks that can never take the process down.
#pragma once

#include <functional>
#include <string>

namespace tb {

// Starts fn on a detached thread and returns at once. An exception escaping fn
// is logged as "[panic] goroutine <name> recovered: <what>" and ends the task;
// it is not restarted.
void safeGo(std::string name, std::function<void()> fn);

}  // namespace tb
