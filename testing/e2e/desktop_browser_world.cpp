/*
 * Drives the desktop app's sign-in and link handling through real browsers on the test machine.
 * The browser started for the session's user follows the session's record of opened addresses, so
 * a page the app opens shows up there; the phone's browser runs as a separate user and follows
 * nothing. start_default_browser must have succeeded before sign_in_on_website, which uses
 * browser_ unchecked. The link that sign-in returns can go back to the app through xdg_open, or
 * start it cold through start_by_link.
 */
#include "desktop_browser_world.hpp"

#include <fmt/format.h>

#include <fstream>

namespace qv::e2e {

using namespace std::chrono_literals;

namespace {

constexpr auto kPageBound = 60s;

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

void DesktopBrowserWorld::TearDown() {
  // Both browsers were started on the machine of world_, so they end before the base class tears
  // down.
  browser_.reset();
  phone_.reset();
  DesktopAppWorld::TearDown();
}

void DesktopBrowserWorld::start_default_browser() {
  browser::TestBrowser::Options options;
  options.place = &world_->machine();
  options.user = session_->session_user();
  options.trusted_cas = {world_->service().ca_file()};
  options.follow = session_->opened_record();
  auto started = browser::TestBrowser::start(std::move(options));
  // ASSERT leaves only this function, so a caller must check for a fatal failure itself, or it
  // goes on with browser_ null.
  ASSERT_TRUE(started.has_value()) << started.error();
  browser_ = std::move(*started);
}

void DesktopBrowserWorld::start_phone() {
  auto user = world::make_user(world_->world(), kPhoneUserId, kPhoneUserId);
  ASSERT_TRUE(user.has_value()) << user.error();
  browser::TestBrowser::Options options;
  options.place = &world_->machine();
  options.user = *user;
  options.trusted_cas = {world_->service().ca_file()};
  auto started = browser::TestBrowser::start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error();
  phone_ = std::move(*started);
}

int DesktopBrowserWorld::xdg_open(std::string_view link) const {
  const auto opened = session_->run({"xdg-open", std::string(link)});
  EXPECT_TRUE(opened.has_value()) << opened.error();
  // EXPECT doesn't stop the function, so this return keeps the lines below from reading a result
  // that isn't there.
  if (!opened) return -1;
  EXPECT_EQ(opened->status, 0) << opened->text;
  return opened->status;
}

void DesktopBrowserWorld::start_by_link(std::string_view link) {
  auto started = session_->start_program(
      {"env", "QV_LOG=info", "NO_COLOR=1", "xdg-open", std::string(link)}, "desktop-app.log");
  ASSERT_TRUE(started.has_value()) << started.error();
  desktop_app_ = std::move(*started);
}

std::string DesktopBrowserWorld::scan_qr(std::string_view svg) const {
  const auto image = directory_ / "qr.svg";
  const auto drawn = directory_ / "qr.png";
  // The temporary stream closes at the end of this statement, so the whole SVG is on disk before
  // rsvg-convert reads it.
  std::ofstream(image, std::ios::trunc) << svg;
  const auto converted = in_machine({"rsvg-convert", "-o", drawn.native(), image.native()});
  EXPECT_EQ(converted.status, 0) << converted.text;
  // Only the decoded text: zbarimg's complaints about the system bus go elsewhere.
  const auto read = in_machine(
      {"sh", "-c", "exec zbarimg --quiet --raw \"$1\" 2>/dev/null", "sh", drawn.native()});
  EXPECT_EQ(read.status, 0) << read.text;
  std::string text = read.status == 0 ? read.text : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string DesktopBrowserWorld::sign_in_on_website(std::string_view email,
                                                    std::string_view password) {
  // Counted before the request, so pages opened earlier can't satisfy the wait: with 2 on record,
  // it takes a third.
  const std::size_t before = session_->opened_urls().size();
  answered("sign_in", {{"createAccount", false}});
  EXPECT_TRUE(eventually([&] { return session_->opened_urls().size() > before; }, kPageBound))
      << "the app opened no page\n"
      << app_log();
  auto form = browser_->wait_for_text("Sign in to Quorvel");
  EXPECT_TRUE(form.has_value()) << form.error();
  if (!form) return {};
  for (const auto& [field, value] :
       {std::pair{"input[name=email]", email}, std::pair{"input[name=password]", password}}) {
    auto filled = browser_->fill(field, value);
    EXPECT_TRUE(filled.has_value()) << filled.error();
    if (!filled) return {};
  }
  auto done = browser_->click("text=Sign in");
  EXPECT_TRUE(done.has_value()) << done.error();
  if (!done) return {};
  auto clicked = browser_->click("text=Open Quorvel");
  EXPECT_TRUE(clicked.has_value()) << clicked.error();
  if (!clicked || clicked->external.empty()) return {};
  return clicked->external.back();
}

std::string DesktopBrowserWorld::kept_token() const {
  const auto read = world_->machine().run(user_.command({QV_KEYCHAIN_SEED, "read"}));
  EXPECT_TRUE(read.has_value()) << read.error();
  // The prefix with its space is 6 characters: "token abc" gives "abc", while "no token" doesn't
  // match and gives "".
  if (!read || !read->text.starts_with("token ")) return {};
  std::string token = read->text.substr(6);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

Json DesktopBrowserWorld::profile() {
  return answered("account_profile");
}

bool DesktopBrowserWorld::wait_for_log_count(std::string_view text, std::size_t count,
                                             std::chrono::seconds bound) const {
  // Each try counts over the whole log again, so to wait for a new line, pass the count already
  // there plus one.
  return eventually([&] { return occurrences(app_log(), text) >= count; }, bound);
}

}  // namespace qv::e2e
