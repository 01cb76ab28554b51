/*
 * Builds the account object from the shell's keychain, clocks, thread pool and device facts and a
 * website client set up from the brand. When the keychain is missing or the client can't be built,
 * the caller gets an error text and no account.
 */
#include "qv/desktop_shell/account_state.hpp"

#include "qv/brand/brand.hpp"

namespace qv::desktop_shell {

Result<std::shared_ptr<account::Account>, std::string> make_account(Shell& shell) {
  auto* keychain = shell.keychain();
  // Must come before the keychain is dereferenced below; a session without one stops here, before
  // a client is built.
  if (keychain == nullptr) return unexpected(std::string("no keychain for this session"));
  const auto& brand = brand::kBrand;
  auto website = api::WebsiteClient::build(std::string(brand.website_url), brand.user_agent());
  if (!website) return unexpected(website.error().text());
  return std::make_shared<account::Account>(account::AccountServices{
      .website = std::move(*website),
      .blocking = shell.runtime().blocking(),
      .keychain = *keychain,
      .wall_clock = shell.wall_clock(),
      .clock = shell.clock(),
      .device = shell.device_facts(),
      .deep_link_scheme = std::string(brand.url_scheme),
  });
}

}  // namespace qv::desktop_shell
