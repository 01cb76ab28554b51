/*
 * Stores, finds and deletes items in the Secret Service through libsecret's blocking calls.
 * available is the separate first question: it looks for a session bus and asks it whether the
 * service runs or can be started. The other methods do not repeat that check; each opens the
 * service, builds the lookup attributes from the item's key and makes one libsecret call. GLib
 * errors from these calls end in failure, which frees them, drops the cached connection and picks
 * the status. The smart pointers below own what the C calls return, so early returns release it.
 */
#include "secret_service.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qv/base/log.hpp"

namespace qv::keychain {
namespace {

// Used both to ask for the name's owner and to search the activatable names.
constexpr const char* kSecretsName = "org.freedesktop.secrets";

// Items of this keychain: their schema name keeps them apart from other programs' items.
const SecretSchema kSchema = {"com.bransk.quorvel.direct.Password",
                              SECRET_SCHEMA_NONE,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"access_group", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// unique_ptr does not call its deleter on null, so a failed call's null result never reaches
// g_object_unref.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct TableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueFree>;

struct VariantFree {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

// A failure of a GLib call: a cancelled or unanswered call is kNoAnswer, a keyring that stayed
// locked kLocked, any other an error of the Secret Service (logged; it carries no secret).
// The cached connection to the Secret Service is dropped with it, so a restarted service is
// found again by the next call.
Status failure(std::string_view what, GError* raw) {
  // Takes over the error, so callers must not free it or use it afterwards; its message stays
  // valid for the log call below.
  Error error(raw);
  secret_service_disconnect();
  // g_error_matches compares domain and code together, as code numbers repeat between domains. The
  // time-outs come from two domains: GIO's own and the D-Bus error names. A null error matches
  // none and ends as kServiceFailed.
  if (error && (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT))) {
    return kNoAnswer;
  }
  if (error && g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    base::log::warn("qv_keychain", "the Secret Service failed to {}: the keyring stayed locked",
                    what);
    return kLocked;
  }
  base::log::warn("qv_keychain", "the Secret Service failed to {}: {}", what,
                  error ? error->message : "no reason given");
  return kServiceFailed;
}

// The names must match those in kSchema, and the closing nullptr ends the variable argument list.
// Callers pass the table as a temporary, which lives until the end of the full expression and so
// through the whole blocking call.
std::unique_ptr<GHashTable, TableFree> attributes_of(const ItemKey& key) {
  return std::unique_ptr<GHashTable, TableFree>(secret_attributes_build(
      &kSchema, "service", key.service.c_str(), "account", key.account.c_str(), "access_group",
      key.access_group.c_str(), nullptr));
}

// The session bus is used only when its address is known: GLib would otherwise try to launch
// one.
bool session_bus_known() {
  // A non-empty address is enough and is not tried out here. Without one, the runtime folder must
  // hold a socket named "bus"; a missing file or a failed lookup gives false through the
  // error_code form.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code error;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

// A call to the bus daemon itself.
Result<Variant, Status> bus_call(GDBusConnection* bus, const char* method, GVariant* arguments,
                                 const char* reply_type, GCancellable* cancellable) {
  GError* error = nullptr;
  // The call consumes the floating arguments, so callers do not release them. A reply of another
  // type than reply_type comes back as an error, which lets callers unpack it without a check of
  // their own. The -1 selects GDBus's default time-out.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      arguments, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &error);
  if (reply == nullptr) return unexpected(failure("reach the session bus", error));
  return Variant(reply);
}

Result<Ref<SecretService>, Status> open_service(GCancellable* cancellable) {
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
  if (service == nullptr) return unexpected(failure("open a session", error));
  return Ref<SecretService>(service);
}

bool is_utf8(std::span<const std::uint8_t> data) {
  // With an explicit length, g_utf8_validate also rejects zero bytes, so data containing one
  // counts as binary.
  return g_utf8_validate(reinterpret_cast<const char*>(data.data()),
                         static_cast<gssize>(data.size()), nullptr);
}

}  // namespace

// Keeps "no service" apart from "no answer": false lets the caller turn to the sealed files, while
// an error ends its call.
Result<bool, Status> SecretServiceStore::available(GCancellable* cancellable) const {
  if (!session_bus_known()) return false;
  GError* error = nullptr;
  Ref<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error));
  if (!bus) {
    Error dropped(error);
    // A cancelled connection attempt says nothing about the bus. Returning false for it would send
    // a call that was already given up on to the file store.
    if (g_cancellable_is_cancelled(cancellable)) return unexpected(kNoAnswer);
    return false;
  }
  auto owned =
      bus_call(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretsName), "(b)", cancellable);
  if (!owned) return unexpected(owned.error());
  // GVariant writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean has_owner = FALSE;
  g_variant_get(owned->get(), "(b)", &has_owner);
  if (has_owner) return true;
  // A service with no owner may only be waiting to be started, so the names the bus can activate
  // are searched too.
  auto activatable = bus_call(bus.get(), "ListActivatableNames", nullptr, "(as)", cancellable);
  if (!activatable) return unexpected(activatable.error());
  GVariantIter* names = nullptr;
  g_variant_get(activatable->get(), "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  // "&s" lends the string from the reply instead of copying it, so leaving the loop early leaks
  // nothing; name is valid only while activatable lives.
  while (!found && g_variant_iter_next(names, "&s", &name)) {
    found = std::string_view(name) == kSecretsName;
  }
  g_variant_iter_free(names);
  return found;
}

Result<std::optional<base::SecureBuffer>, Status> SecretServiceStore::find(
    const ItemKey& key, GCancellable* cancellable) const {
  auto service = open_service(cancellable);
  if (!service) return unexpected(service.error());
  GError* error = nullptr;
  Value value(secret_service_lookup_sync(service->get(), &kSchema, attributes_of(key).get(),
                                         cancellable, &error));
  // A null value means either a failure or an absent item, so the error has to be tested before
  // the value.
  if (error != nullptr) return unexpected(failure("read an item", error));
  if (!value) return std::optional<base::SecureBuffer>();
  gsize size = 0;
  // The length comes from the value itself, so data with zero bytes inside is not cut short.
  const gchar* bytes = secret_value_get(value.get(), &size);
  return std::optional<base::SecureBuffer>(base::SecureBuffer(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size))));
}

Result<void, Status> SecretServiceStore::put(const ItemKey& key, const std::string& label,
                                             std::span<const std::uint8_t> data,
                                             GCancellable* cancellable) const {
  auto service = open_service(cancellable);
  if (!service) return unexpected(service.error());
  // secret_value_new copies the bytes, so data need not outlive this line. The content type only
  // describes them; find does not look at it.
  Value value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                               static_cast<gssize>(data.size()),
                               is_utf8(data) ? "text/plain" : "application/octet-stream"));
  GError* error = nullptr;
  // The attributes identify the item and the label does not: storing the same key under a new
  // label replaces the item instead of adding a second one.
  if (!secret_service_store_sync(service->get(), &kSchema, attributes_of(key).get(),
                                 SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), cancellable,
                                 &error)) {
    return unexpected(failure("write an item", error));
  }
  return {};
}

Result<void, Status> SecretServiceStore::remove(const ItemKey& key,
                                                GCancellable* cancellable) const {
  auto service = open_service(cancellable);
  if (!service) return unexpected(service.error());
  GError* error = nullptr;
  // The gboolean result is left unused because FALSE covers both a failure and nothing deleted;
  // only error tells them apart.
  secret_service_clear_sync(service->get(), &kSchema, attributes_of(key).get(), cancellable,
                            &error);
  // FALSE without an error: there was no such item.
  if (error != nullptr) return unexpected(failure("delete an item", error));
  return {};
}

}  // namespace qv::keychain
