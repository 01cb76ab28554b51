/*
 * Decides when to remind the user by a notification that the VPN setup is unfinished, and
 * remembers across starts what that decision needs. The run loop wakes every 60 seconds, gathers a
 * Look from the link and the host and gives it to Reminder::pass, which returns a Notice when one
 * is due. The Saved record holds the last showing, the first launch and whether connect was ever
 * pressed; it is written back as JSON whenever it changes.
 */
#include "qv/desktop_vpn/setup_reminder.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"
#include "qv/desktop_link/desktop_log.hpp"
#include "qv/desktop_vpn/setup_status.hpp"
#include "qv/json/codec.hpp"

namespace qv::json {

template <>
struct Codec<desktop_vpn::setup_reminder::Saved> {
  static Result<desktop_vpn::setup_reminder::Saved> read(const Value& value) {
    desktop_vpn::setup_reminder::Saved saved;
    // A record is accepted as an object or as an array of its three values; the array form goes to
    // read_values.
    if (value.kind() == Value::Kind::Array) return read_values(value);
    auto reader = RecordReader::open(value, "struct Saved");
    if (!reader) return unexpected(std::move(reader.error()));
    // Either time may be absent, but a missing connect_pressed fails the whole read, and load then
    // falls back to a fresh record.
    reader->optional("shown_at", saved.shown_at)
        .optional("first_launch", saved.first_launch)
        .required("connect_pressed", saved.connect_pressed);
    if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
    return saved;
  }

  // The three values in their order.
  static Result<desktop_vpn::setup_reminder::Saved> read_values(const Value& value) {
    const auto& items = value.as_array();
    if (items.size() != 3) {
      return unexpected(Error(
          fmt::format("invalid length {}, expected struct Saved with 3 elements", items.size()),
          value.position()));
    }
    desktop_vpn::setup_reminder::Saved saved;
    std::optional<std::uint64_t>* times[] = {&saved.shown_at, &saved.first_launch};
    // Null leaves a time empty. For example, [null, 5000, true] gives no shown_at, a first_launch
    // of 5000 and connect_pressed true.
    for (std::size_t i = 0; i < 2; ++i) {
      if (items[i].is_null()) continue;
      auto time = json::read<std::uint64_t>(items[i]);
      if (!time) return unexpected(std::move(time.error()));
      *times[i] = *time;
    }
    auto pressed = json::read<bool>(items[2]);
    if (!pressed) return unexpected(std::move(pressed.error()));
    saved.connect_pressed = *pressed;
    return saved;
  }

  static Json write(const desktop_vpn::setup_reminder::Saved& saved) {
    // An empty time is written as null, so the three keys are present in every file written here.
    auto or_null = [](const std::optional<std::uint64_t>& time) {
      return time ? Json(*time) : Json();
    };
    Json out = Json::object();
    out["shown_at"] = or_null(saved.shown_at);
    out["first_launch"] = or_null(saved.first_launch);
    out["connect_pressed"] = saved.connect_pressed;
    return out;
  }
};

}  // namespace qv::json

namespace qv::desktop_vpn::setup_reminder {
namespace {

namespace step = desktop_link::setup_step;
constexpr std::string_view kLog = "qv_desktop_vpn";
// Both hours are inclusive: a notice can appear from 9:00 up to 20:59, and at hour 21 it is held
// back.
constexpr int kFirstHour = 9;
constexpr int kLastHour = 20;
constexpr auto kPass = std::chrono::seconds(60);

// The texts of each app language under "setupReminder", parsed once.
constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
    {"en",
     R"({"setupReminder":{"title":"Quorvel VPN isn't set up yet","body":"Your system still needs a password before Quorvel can protect this computer. Open Quorvel to finish.","bodyRestart":"Restart this computer to finish setting up Quorvel VPN."}})"},
    {"fr",
     R"({"setupReminder":{"title":"Quorvel VPN n'est pas encore configuré","body":"Votre système attend encore un mot de passe pour que Quorvel protège cet ordinateur. Ouvrez Quorvel pour terminer.","bodyRestart":"Redémarrez cet ordinateur pour terminer la configuration de Quorvel VPN."}})"},
    {"de",
     R"({"setupReminder":{"title":"Quorvel VPN ist noch nicht eingerichtet","body":"Dein System braucht noch ein Passwort, bevor Quorvel diesen Computer schützen kann. Öffne Quorvel, um abzuschließen.","bodyRestart":"Starte diesen Computer neu, um die Einrichtung von Quorvel VPN abzuschließen."}})"},
    {"ja",
     R"({"setupReminder":{"title":"Quorvel VPN の設定がまだ完了していません","body":"Quorvel がこのコンピュータを保護するには、まだシステムでのパスワード入力が必要です。Quorvel を開いて完了してください。","bodyRestart":"このコンピュータを再起動して Quorvel VPN の設定を完了してください。"}})"},
};

const std::vector<std::pair<std::string, nlohmann::json>>& parsed_texts() {
  static const auto parsed = [] {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& [language, document] : kTexts) {
      // The last argument turns exceptions off, so bad JSON comes back as a discarded value. The
      // texts are compiled in, so that is treated as a programming error and ends the process.
      auto value = nlohmann::json::parse(document, nullptr, false);
      if (value.is_discarded()) {
        std::fputs("apple.json is JSON\n", stderr);
        std::abort();
      }
      out.emplace_back(std::string(language), std::move(value));
    }
    return out;
  }();
  return parsed;
}

// An unknown language, a missing key and a value that is not a string all give nullopt, which lets
// text fall back to English.
std::optional<std::string> lookup(std::string_view language, std::string_view key) {
  for (const auto& [name, document] : parsed_texts()) {
    if (name != language) continue;
    const auto texts = document.find("setupReminder");
    if (texts == document.end() || !texts->is_object()) return std::nullopt;
    const auto found = texts->find(std::string(key));
    if (found == texts->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }
  return std::nullopt;
}

// Without a path, with a file that cannot be opened or with text that does not parse, the result
// is a default record. The file is never a reason to fail.
Saved load(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read(text).value_or(Saved{});
}

}  // namespace

std::string write(const Saved& saved) {
  return json::to_compact(saved);
}

Result<Saved, std::string> read(std::string_view text) {
  auto saved = json::from_text<Saved>(text);
  if (!saved) return unexpected(saved.error().text());
  return *saved;
}

// Without a path the record lives in memory only. The flush comes before the last check so that a
// failed write shows up here and not unnoticed in the stream's destructor.
void save(const Saved& saved, const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  std::string buffer;
  buffer.reserve(128);
  buffer += write(saved);
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (out) out << buffer;
  if (out) out.flush();
  if (!out) {
    base::log::warn(kLog, "saving the setup reminder: {}",
                    fmt::format("{} cannot be written", path->string()));
  }
}

std::string text(std::string_view language, std::string_view key) {
  // Only the part before the first hyphen counts: "fr-CA" is looked up as "fr". Without a hyphen,
  // find returns npos and the whole tag is used.
  const auto base = language.substr(0, language.find('-'));
  if (auto found = lookup(base, key)) return *found;
  return lookup("en", key).value_or("");
}

// Unknown permissions count as nothing to report. When the extension has no open step or is just
// starting, only a refused VPN configuration needs attention; any other extension step does by
// itself.
bool needs_attention(const desktop_link::SetupStatus& status) {
  if (!status.permissions) return false;
  const auto& extension = status.permissions->extension;
  if (!extension || std::holds_alternative<step::Starting>(*extension)) {
    return status.permissions->vpn_configuration == desktop_link::VpnConfigurationState::Refused;
  }
  return true;
}

Reminder::Reminder(std::optional<std::filesystem::path> path, std::uint64_t now)
    : path_(std::move(path)), saved_(load(path_)) {
  // The first launch is saved as soon as it is missing, so the waiting time counted from it
  // carries on across restarts.
  if (!saved_.first_launch) {
    saved_.first_launch = now;
    save(saved_, path_);
  }
}

std::optional<Notice> Reminder::pass(const Look& look, std::string_view language) {
  const auto now = look.now;
  if (look.connect_pressed && !saved_.connect_pressed) {
    saved_.connect_pressed = true;
    save(saved_, path_);
  }
  bool pulled_back = false;
  // If the wall clock was set back, a saved time can lie in the future. The times are unsigned, so
  // subtracting it from now would wrap to a huge number and pass for a long wait; it is pulled
  // back to now instead.
  for (auto* time : {&saved_.shown_at, &saved_.first_launch}) {
    if (*time && **time > now) {
      *time = now;
      pulled_back = true;
    }
  }
  if (pulled_back) save(saved_, path_);
  if (!needs_attention(look.status)) {
    // Forgetting the start makes the grace period begin anew when the problem returns.
    since_.reset();
    return std::nullopt;
  }
  if (!since_) since_ = now;
  const bool waited = now - *since_ >= kGraceMs;
  // Once connect has been pressed, the grace period is enough. Before that, kDayMs must also have
  // passed since the first launch.
  bool show = saved_.connect_pressed
                  ? waited
                  : saved_.first_launch && now - *saved_.first_launch >= kDayMs && waited;
  if (saved_.shown_at && now - *saved_.shown_at < kDayMs) show = false;
  if (look.local_hour < kFirstHour || look.local_hour > kLastHour || look.window_active) {
    show = false;
  }
  // A notice held back by the hour or the active window leaves since_ and shown_at as they are.
  // One blocked at hour 8 can thus appear in the first pass of hour 9, with no new wait.
  if (!show) return std::nullopt;
  // Saving the time before returning the notice holds back further ones for kDayMs, even after a
  // restart.
  saved_.shown_at = now;
  save(saved_, path_);
  // Permissions can be dereferenced here because needs_attention returns false without them.
  const auto& extension = look.status.permissions->extension;
  const bool restart = extension && std::holds_alternative<step::Restart>(*extension);
  const std::string lang = language.empty() ? "en" : std::string(language);
  return Notice{text(lang, "title"), text(lang, restart ? "bodyRestart" : "body")};
}

// Sleeps before each pass, so the first look comes a minute after the start, and ends when the
// sleep fails. The host and the link are shared, but both clocks are references and must outlive
// the task.
asio::awaitable<void> run(std::shared_ptr<AppHost> host, std::optional<std::filesystem::path> path,
                          std::shared_ptr<desktop_link::Link> link, base::Clock& clock,
                          const base::WallClock& wall) {
  const auto now_ms = [&wall] { return static_cast<std::uint64_t>(wall.unix_millis()); };
  Reminder reminder(std::move(path), now_ms());
  const base::Clock::Duration pass = kPass;
  for (;;) {
    auto slept = co_await base::sleep_for(clock, pass);
    if (!slept) co_return;
    Look look;
    look.status = desktop_vpn::link::setup_status(*link);
    look.now = now_ms();
    look.connect_pressed = link->lock_state()->connect_pressed;
    look.local_hour = host->local_hour();
    look.window_active = host->main_window_active();
    auto notice = reminder.pass(look, host->language());
    if (!notice) continue;
    base::log::info(kLog, "setup reminder: a permission is missing");
    host->notify(std::move(notice->title), std::move(notice->body));
  }
}

}  // namespace qv::desktop_vpn::setup_reminder
