#pragma once

#include <gio/gio.h>

#include <string>

namespace qv::desktop_session {

// A new connection to the message bus at `address` (its callbacks on the calling thread's
// default main context), which never ends the process when the bus goes; null on failure.
inline GDBusConnection* connect_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

}  // namespace qv::desktop_session
