#include "qv/vpn_core/core_runtime.hpp"

#include <pthread.h>

#include <string>
#include <system_error>

namespace qv::vpn_core {

Runtime::Runtime() : work_(context_.get_executor()) {}

Result<std::unique_ptr<Runtime>, std::string> Runtime::create() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    for (int i = 0; i < kWorkers; ++i) {
      runtime->workers_.emplace_back([context = &runtime->context_] { context->run(); });
      // A name that cannot be set leaves the thread unnamed; the name is only for diagnostics.
      pthread_setname_np(runtime->workers_.back().native_handle(),
                         std::string(kThreadName).c_str());
    }
  } catch (const std::system_error& e) {
    return unexpected(std::string(e.what()));  // the destructor joins what started
  }
  return runtime;
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace qv::vpn_core
