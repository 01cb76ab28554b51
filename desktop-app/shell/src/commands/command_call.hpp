#pragma once

// What a command body of the first dispatcher receives and how it answers.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/desktop_shell/shell.hpp"
#include "qv/desktop_vpn/command_table.hpp"
#include "qv/webview/reply.hpp"

namespace qv::desktop_shell {

// A command's arguments (checked), its window and the states it reads.
struct Call {
  Shell* shell = nullptr;
  std::string command;
  std::string window;
  desktop_vpn::commands::Arguments args{json::Value::object({})};
  std::shared_ptr<account::Account> account;
  std::shared_ptr<desktop_link::Link> link;
  std::shared_ptr<speed_test::SpeedTestState> speed_test;
  std::shared_ptr<messages::Messages> messages;
  std::shared_ptr<browser_protection::BrowserProtection> safari;
};

using MainBody = std::function<webview::Outcome(Call&)>;
using TaskBody = std::function<asio::awaitable<webview::Outcome>(Call)>;

// The window form of an error.
inline webview::Outcome error_answer(const account::AppError& error) {
  return unexpected(json::Json::parse(error.to_json().dump()));
}

inline webview::Outcome account_answer(const Result<json::Json, account::AppError>& result) {
  if (result) return *result;
  return error_answer(result.error());
}

}  // namespace qv::desktop_shell
