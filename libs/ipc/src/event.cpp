/*
 * Turns notices and events into JSON and back. The tables list tags and keys, and the templates in
 * record_io.hpp walk a table with a KeyReader or a KeyWriter, so both directions share one list.
 * An event becomes an object whose "type" holds the tag, with the keys of that alternative beside
 * it. The codec definitions come last because they instantiate these templates, and a
 * specialisation has to be declared before its first use.
 */
#include "qv/ipc/event.hpp"

#include "record_io.hpp"

namespace qv::ipc::detail {

template <>
struct Schema<Notice> {
  static constexpr std::string_view name = "internally tagged enum Notice";
};
template <>
struct Schema<notice::GaveUp> {
  static constexpr std::string_view tag = "gave_up";
  static constexpr std::string_view name = "struct variant Notice::GaveUp";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    // The key must be there, but null is accepted and reads as an absent problem. A body that
    // leaves "problem" out fails, where kOptional would let it pass.
    visit("problem", r.problem, kNullable);
    visit("detail", r.detail, kRequired);
  }
};
template <>
struct Schema<notice::SignInUnreadable> {
  static constexpr std::string_view tag = "sign_in_unreadable";
  static constexpr std::string_view name = "struct variant Notice::SignInUnreadable";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("detail", r.detail, kRequired);
  }
};
// Having no name makes HasKeys false, so this is written as its tag alone and read without opening
// the body.
template <>
struct Schema<notice::SplitGivenUp> {
  static constexpr std::string_view tag = "split_given_up";
};

template <>
struct Schema<Event> {
  static constexpr std::string_view name = "internally tagged enum Event";
};
template <>
struct Schema<event::StateChanged> {
  static constexpr std::string_view tag = "state_changed";
  static constexpr std::string_view name = "struct variant Event::StateChanged";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("state", r.state, kRequired);
  }
};
template <>
struct Schema<event::SettingsChanged> {
  static constexpr std::string_view tag = "settings_changed";
  static constexpr std::string_view name = "struct variant Event::SettingsChanged";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("settings", r.settings, kRequired);
  }
};
// The notice sits one level down, as in {"type":"notice","notice":{"type":"split_given_up"}}, so
// the two "type" keys do not collide.
template <>
struct Schema<event::Notice> {
  static constexpr std::string_view tag = "notice";
  static constexpr std::string_view name = "struct variant Event::Notice";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("notice", r.notice, kRequired);
  }
};
template <>
struct Schema<event::Updating> {
  static constexpr std::string_view tag = "updating";
  static constexpr std::string_view name = "struct variant Event::Updating";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("version", r.version, kRequired);
  }
};
template <>
struct Schema<event::UpdateReady> {
  static constexpr std::string_view tag = "update_ready";
  static constexpr std::string_view name = "struct variant Event::UpdateReady";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("version", r.version, kRequired);
  }
};

}  // namespace qv::ipc::detail

QV_IPC_DEFINE_JSON_FORM(qv::ipc::Notice)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::Event)
