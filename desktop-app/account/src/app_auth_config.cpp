/*
 * Reads the service's sign-in configuration from JSON into its records, the Google desktop client
 * being a record nested in the outer one. In both readers a failed field shows only at finish(),
 * which must pass before the record is returned.
 */
#include "qv/account/app_auth_config.hpp"

namespace qv::json {

Result<account::GoogleDesktopClient> Codec<account::GoogleDesktopClient>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct GoogleDesktopClient");
  if (!reader) return unexpected(std::move(reader.error()));
  account::GoogleDesktopClient out;
  // An absent "clientId" leaves the field's default, while an absent "clientSecret" stays none.
  reader->defaulted("clientId", out.client_id).optional("clientSecret", out.client_secret);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Result<account::AppAuthConfig> Codec<account::AppAuthConfig>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct AppAuthConfig");
  if (!reader) return unexpected(std::move(reader.error()));
  account::AppAuthConfig out;
  reader->optional("googleServerClientId", out.google_server_client_id)
      .optional("integrityCloudProjectNumber", out.integrity_cloud_project_number)
      .optional("googleDesktop", out.google_desktop);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

}  // namespace qv::json
