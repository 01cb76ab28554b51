// The user's connect carried in the start options.

#include <utility>

#include "qv/base/log.hpp"
#include "qv/vpn_core/core.hpp"
#include "qv/vpn_core/reason_log.hpp"

namespace qv::vpn_core {

void user_connect(ConnectOption option, const Handle& handle) {
  std::optional<base::SecureString> token;
  std::string_view source = "the app";
  if (option.token && !option.token->empty()) {
    token = std::move(option.token);
  } else {
    token = handle.host->token();
    source = "the Keychain";
    if (token && token->empty()) token.reset();
  }
  if (!token) {
    base::log::warn(kReasonTarget,
                    "the user's connect: no sign-in token (none given, none in the Keychain)");
    offer(handle.jobs, Job{Job::SystemStart{}});
    return;
  }
  base::log::info(kReasonTarget, "the user's connect to {} with the sign-in token from {}",
                  option.location, source);
  // Nobody waits for the owner's answer: the receiver is dropped at once.
  auto reply = base::make_one_shot<ipc::Response>().first;
  ipc::Request request = ipc::request::Connect{std::move(*token), std::move(option.location)};
  offer(handle.jobs, Job{Job::Request{std::move(request), std::move(reply)}});
}

}  // namespace qv::vpn_core
