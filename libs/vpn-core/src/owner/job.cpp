#include "qv/vpn_core/job.hpp"

#include "qv/base/log.hpp"

namespace qv::vpn_core {

namespace network {

std::string_view name(Kind kind) {
  switch (kind) {
    case Kind::None:
      return "None";
    case Kind::SecuredWifi:
      return "SecuredWifi";
    case Kind::OpenWifi:
      return "OpenWifi";
    case Kind::Other:
      return "Other";
  }
  return "Other";
}

}  // namespace network

std::pair<JobSender, JobReceiver> make_job_queue() {
  return base::make_queue<Job>(kJobQueueCapacity);
}

bool offer(const JobSender& sender, Job job) {
  auto sent = sender.try_send(std::move(job));
  if (sent) return true;
  base::log::error("owner", "the VPN core is busy: {}", base::describe(sent.error()));
  return false;
}

asio::awaitable<bool> send_request(JobSender sender, ipc::Request request, Reply reply) {
  // The job and the awaitable are built in statements of their own: g++ 12 corrupts class
  // temporaries made inside a co_await expression.
  Job job{Job::Request{std::move(request), std::move(reply)}};
  auto sending = sender.send(std::move(job));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

}  // namespace qv::vpn_core
