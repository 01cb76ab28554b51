/*
 * Builds the JSON the window shows from the message state and applies what the user does with a
 * message. The two reading functions work inside with_state; the bell is also kept and reused
 * until its contents change with time. Dismissing and acting follow one order: report the event,
 * change the state, clear the request, then tell the window.
 */
#include "qv/messages/views.hpp"

#include "qv/base/log.hpp"
#include "qv/messages/events.hpp"

namespace qv::messages {
namespace {

constexpr std::string_view kLog = "qv_app_lib::messages";

json::Json optional_view(const Message* message) {
  return message != nullptr ? message_view(*message) : json::Json();
}

}  // namespace

json::Json message_view(const Message& message) {
  // A url action without a URL is shown as none, so the view offers no link that messages_act
  // would not open.
  const CtaAction action = message.cta_action == CtaAction::url && !message.cta_url
                               ? CtaAction::none
                               : message.cta_action;
  json::Json view = json::Json::object();
  view["id"] = message.id;
  view["kind"] = kind_text(message.kind);
  view["title"] = message.title;
  view["body"] = message.body;
  view["ctaLabel"] = message.cta_label ? json::Json(*message.cta_label) : json::Json();
  view["ctaAction"] = action_text(action);
  view["dismissible"] = message.dismissible;
  view["download"] = false;
  return view;
}

json::Json messages_state(Messages& messages) {
  const auto requested = messages.requested();
  return messages.with_state([&](const State& state) {
    const auto showable = messages.showable(state);
    const Message* banner = nullptr;
    const Message* modal = nullptr;
    const Message* first_modal = nullptr;
    for (const auto* message : showable) {
      if (!message->modal && banner == nullptr) banner = message;
      if (message->modal && first_modal == nullptr) first_modal = message;
      // A requested message becomes the modal even if it is not marked modal, and may then be the
      // banner too. If it is not showable, the first modal one is used.
      if (requested && message->id == *requested && modal == nullptr) modal = message;
    }
    if (modal == nullptr) modal = first_modal;
    json::Json answer = json::Json::object();
    answer["banner"] = optional_view(banner);
    answer["modal"] = optional_view(modal);
    return answer;
  });
}

json::Json messages_bell(Messages& messages) {
  return messages.with_state([&](const State& state) {
    const std::int64_t at = messages.now();
    auto& kept = messages.kept_bell(state);
    // The kept bell holds from its time up to, not including, the next change: built at 1000 with
    // a change at 5000, it serves 4999 but not 5000. A clock set back before 1000 also rebuilds
    // it.
    if (kept.value && kept.from <= at && at < kept.until) return *kept.value;
    json::Json items = json::Json::array();
    std::int64_t unread = 0;
    for (const auto* message : messages.inbox_of(state, at)) {
      json::Json item = message_view(*message);
      const bool seen = state.seen_at.contains(message->id);
      item["updatedAt"] = message->updated_at ? json::Json(*message->updated_at) : json::Json();
      item["seen"] = seen;
      item["receivedAt"] = nullptr;
      item["actionable"] = true;
      if (!seen) ++unread;
      items.push_back(std::move(item));
    }
    json::Json bell = json::Json::object();
    bell["items"] = std::move(items);
    bell["unread"] = unread;
    kept = {std::make_shared<const json::Json>(bell), at, messages.inbox_changes_at(state, at)};
    return bell;
  });
}

json::Json messages_open_bell(Messages& messages) {
  std::vector<std::string> ids;
  for (const auto& message : messages.inbox()) ids.push_back(message.id);
  messages.mark_seen(ids);
  for (const auto& id : ids) messages.mark_shown(id);
  emit_changed(messages);
  // Built after the marks, so the answer comes from the state they leave.
  return messages_bell(messages);
}

bool messages_mark_shown(Messages& messages, const std::string& id) {
  // With the window inactive the user cannot have seen the message, so nothing is marked and the
  // caller learns it from the false.
  if (!messages.host().is_main_window_active()) return false;
  messages.mark_shown(id);
  messages.mark_seen({id});
  return true;
}

void messages_dismiss(Messages& messages, const std::string& id) {
  auto message = messages.find(id);
  // An unknown id or a message that cannot be dismissed changes nothing and reports nothing.
  if (!message || !message->dismissible) return;
  report(messages, id, MessageEvent::dismissed);
  messages.dismiss(*message, kDismissSnoozeMs);
  messages.clear_requested(id);
  emit_changed(messages);
}

void messages_act(Messages& messages, const std::string& id) {
  auto message = messages.find(id);
  if (!message) return;
  report(messages, id, MessageEvent::clicked);
  // A message that is not dismissible stays after the click.
  if (message->dismissible) messages.dismiss(*message, kActSnoozeMs);
  messages.clear_requested(id);
  emit_changed(messages);
  // Checked only now, so a click on a message without a link is still reported and still dismisses
  // it. A link that fails to open does not undo either.
  if (message->cta_action == CtaAction::none || !message->cta_url) return;
  if (auto opened = messages.host().open_link(*message->cta_url); !opened) {
    base::log::warn(kLog, "opening a message link: {}", opened.error());
  }
}

}  // namespace qv::messages
