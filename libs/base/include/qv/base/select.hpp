#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "qv/base/broadcast.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/detail/await_branch.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/base/queue.hpp"
#include "qv/base/result.hpp"
#include "qv/base/timer.hpp"

// select(): waits on several sources at once and takes the first that is ready.
//
//   auto picked = co_await select(when::received(jobs),            // QueueReceiver
//                                 when::settled(attempt_done_ptr), // OneShotReceiver, or nullptr
//                                 when::reached(clock, retry_due), // std::optional<Instant>
//                                 when::cancelled(token));         // CancelToken
//   switch (picked->index()) { case 0: ... std::get<0>(*picked) ... }
//
// Each time it looks, select starts at a random one of the enabled branches and goes on in
// argument order, wrapping around; the first ready branch is taken. So when several are ready
// together none is preferred. Only the taken branch consumes anything: the values of the others
// stay in their sources for a later wait. A disabled branch (null source, no deadline) is not
// watched; with no enabled branch, select waits until asio cancels it.
//
// The result holds the taken branch's output at the branch's index; `Cancelled` only when asio
// cancelled the select. Sources outlive the select.

namespace qv::base {

namespace detail {

// A uniformly chosen number below `bound` (> 0), from a generator of the calling thread.
std::size_t random_below(std::size_t bound);

template <class Picked, std::size_t I = 0, class Branches>
bool poll_branch(Branches& branches, std::size_t index, std::optional<Picked>& picked) {
  if constexpr (I < std::tuple_size_v<Branches>) {
    if (index != I) return poll_branch<Picked, I + 1>(branches, index, picked);
    if (auto ready = std::get<I>(branches).poll()) {
      picked.emplace(std::in_place_index<I>, std::move(*ready));
      return true;
    }
  }
  return false;
}

template <class Picked, class Branches>
std::optional<Picked> poll_from_random_start(Branches& branches) {
  constexpr std::size_t count = std::tuple_size_v<Branches>;
  std::array<std::size_t, count> enabled{};
  std::size_t enabled_count = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::get<I>(branches).enabled() ? void(enabled[enabled_count++] = I) : void()), ...);
  }
  (std::make_index_sequence<count>());
  std::optional<Picked> picked;
  if (enabled_count == 0) return picked;
  const std::size_t start = random_below(enabled_count);
  for (std::size_t step = 0; step < enabled_count; ++step) {
    if (poll_branch<Picked>(branches, enabled[(start + step) % enabled_count], picked)) break;
  }
  return picked;
}

template <class Branches, class Action>
void for_each_enabled(Branches& branches, Action action) {
  std::apply([&](auto&... branch) { ((branch.enabled() ? action(branch) : void()), ...); },
             branches);
}

}  // namespace detail

template <class... Branches>
asio::awaitable<Result<std::variant<typename Branches::Output...>, Cancelled>> select(
    Branches... given) {
  using Picked = std::variant<typename Branches::Output...>;
  std::tuple<Branches...> branches(std::move(given)...);
  if (auto picked = detail::poll_from_random_start<Picked>(branches)) co_return std::move(*picked);

  const auto executor = co_await asio::this_coro::executor;
  const auto wakeup = detail::Wakeup::make();
  const auto watch = [&](auto& branch) { branch.watch(wakeup, executor); };
  const auto unwatch = [&](auto& branch) { branch.unwatch(wakeup); };
  for (;;) {
    detail::for_each_enabled(branches, watch);
    if (auto picked = detail::poll_from_random_start<Picked>(branches)) {
      detail::for_each_enabled(branches, unwatch);
      co_return std::move(*picked);
    }
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    bool woke = false;
    if (!detail::asio_cancelled(state)) woke = co_await wakeup->wait();
    detail::for_each_enabled(branches, unwatch);
    if (!woke) co_return unexpected(Cancelled{});
  }
}

}  // namespace qv::base
