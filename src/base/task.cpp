/*
 * Runs named work on detached threads, logging escaping exceptions.
 */
#include "base/task.h"

#include <exception>
#include <thread>

#include "base/log.h"

namespace tb {

void safeGo(std::string name, std::function<void()> fn) {
  // Moving name and fn into the lambda lets the thread own them after safeGo returns.
  std::thread([name = std::move(name), fn = std::move(fn)]() {
    try {
      fn();
    } catch (const std::exception& e) {
      TB_LOG("[panic] goroutine {} recovered: {}", name, e.what());
    } catch (...) {
      TB_LOG("[panic] goroutine {} recovered: unknown failure", name);
    }
  }).detach();
}

}  // namespace tb
