/*
 * Writes the signed-in user and the outcome of a sign-in as JSON. Each kind of DesktopStep becomes
 * an object whose "step" field names it, with the fields of that kind beside it. A reader has to
 * look at "step" first, because the other fields depend on it.
 */
#include "qv/account/desktop_records.hpp"

#include "qv/base/overloaded.hpp"

namespace qv::account {
namespace {

// The optional fields go through write_optional, so their keys are present even when the device
// has no value for them. DesktopUser::to_json differs here and leaves such keys out.
json::Json device_json(const LimitDevice& device) {
  json::Json out = json::Json::object();
  out["id"] = device.id;
  out["name"] = json::write_optional(device.name);
  out["osInfo"] = json::write_optional(device.os_info);
  out["lastSeen"] = json::write_optional(device.last_seen);
  return out;
}

// Starts the object for each kind of step. The names passed in are what the receiver tells the
// kinds apart by, so changing one changes the format.
json::Json step(std::string_view name) {
  json::Json out = json::Json::object();
  out["step"] = name;
  return out;
}

}  // namespace

json::Json DesktopUser::to_json() const {
  json::Json out = json::Json::object();
  out["email"] = email;
  out["userId"] = user_id;
  out["planCode"] = plan_code;
  out["expired"] = expired;
  // The two names are written just when they are set; a reader must expect their keys to be
  // missing.
  if (full_name) out["fullName"] = *full_name;
  if (plan_name) out["planName"] = *plan_name;
  return out;
}

json::Json DesktopStep::to_json() const {
  // std::visit needs a lambda that accepts each alternative, so a new kind of step without one
  // does not compile. The lambdas must also share one return type, which is json::Json here.
  return std::visit(base::Overloaded{
                        [](const SignedIn& s) {
                          json::Json out = step("signed_in");
                          out["profile"] = s.profile.to_json();
                          return out;
                        },
                        [](const NeedsProfile& s) {
                          json::Json out = step("needs_profile");
                          out["ticket"] = s.ticket;
                          out["email"] = s.email;
                          return out;
                        },
                        [](const NeedsTerms& s) {
                          json::Json out = step("needs_terms");
                          out["ticket"] = s.ticket;
                          out["email"] = s.email;
                          out["provider"] = s.provider;
                          out["suggestedName"] = json::write_optional(s.suggested_name);
                          return out;
                        },
                        [](const DeviceLimit& s) {
                          json::Json out = step("device_limit");
                          out["ticket"] = s.ticket;
                          out["maxDevices"] = s.max_devices;
                          out["nonReusableSlots"] = s.non_reusable_slots;
                          // Made as an array before the loop, so a limit without devices still
                          // gives an empty list.
                          json::Json devices = json::Json::array();
                          for (const auto& device : s.devices)
                            devices.push_back(device_json(device));
                          out["devices"] = std::move(devices);
                          return out;
                        },
                        [](const Cancelled&) { return step("cancelled"); },
                    },
                    value);
}

}  // namespace qv::account
