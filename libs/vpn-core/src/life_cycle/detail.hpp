#pragma once

// Helpers shared by the life cycle's sources.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qv/vpn_core/life_cycle.hpp"

namespace qv::vpn_core::life_detail {

inline constexpr std::string_view kTarget = "owner";
inline constexpr std::string_view kReason = "qv_reason";

// Runs `work` on `runner` and gives its result; none when it ended abnormally.
template <class Work>
asio::awaitable<std::optional<std::invoke_result_t<Work&>>> on_blocking(BlockingRunner& runner,
                                                                        Work work) {
  using R = std::invoke_result_t<Work&>;
  auto slot = std::make_shared<std::optional<R>>();
  auto op = runner.run([slot, work = std::move(work)]() mutable { slot->emplace(work()); });
  const bool ran = co_await std::move(op);
  if (!ran || !slot->has_value()) co_return std::nullopt;
  co_return std::move(*slot);
}

}  // namespace qv::vpn_core::life_detail
