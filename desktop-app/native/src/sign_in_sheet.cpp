/*
 * Passes a sign-in request from C to a replaceable presenter and carries the outcome back to the C
 * callback. qv_apple_signin and SignInSheet::finish both move their work to GLib's default main
 * context, so current and an instance's done need no lock; presenter has a mutex because it is set
 * outside that context. A new request ends the open one before its own sheet is presented.
 */
#include "qv/desktop_native/sign_in_sheet.h"

#include <glib.h>
#include <openssl/sha.h>

#include <array>
#include <mutex>
#include <utility>

#include "qv/base/encoding.hpp"
#include "qv/desktop_native/sign_in_sheet.hpp"

namespace qv::desktop_native {

// done is null once the outcome was delivered, which makes later finishes harmless; ctx goes back
// to the callback unchanged.
struct SignInSheet::Instance {
  qv_apple_signin_done done = nullptr;
  void* ctx = nullptr;
  std::string nonce_digest;
};

namespace {

// The request whose sheet is open; touched only on the main context.
std::shared_ptr<SignInSheet::Instance> current;

std::mutex presenter_mutex;
SignInSheetPresenter presenter;

void present_nothing(const SignInSheet& sheet) {
  sheet.finish(2, {{"code", -4}, {"message", "no Sign in with Apple sheet on this system"}});
}

// Returns a copy, so the presenter runs after the lock is released and may itself call
// set_sign_in_sheet_presenter without a deadlock.
SignInSheetPresenter current_presenter() {
  std::lock_guard lock(presenter_mutex);
  if (presenter) return presenter;
  return &present_nothing;
}

std::string sha256_hex(const std::string& text) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return base::hex_encode(digest);
}

// Delivers once; a finished instance stops being the current one.
void finish_on_main(const std::shared_ptr<SignInSheet::Instance>& instance, std::int32_t status,
                    const nlohmann::json& fields) {
  // Cleared before the call, so a callback that leads back here cannot be called twice.
  const qv_apple_signin_done done = std::exchange(instance->done, nullptr);
  if (done != nullptr) {
    const nlohmann::json& object = fields.is_object() ? fields : nlohmann::json::object();
    std::string text;
    try {
      // The strict handler throws on invalid UTF-8; the callback then still gets its status, with
      // an empty object.
      text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
      text = "{}";
    }
    done(instance->ctx, status, text.c_str());
  }
  // Compared first because a late finish of a replaced request must not clear its successor.
  if (current == instance) current.reset();
}

struct Finish {
  std::shared_ptr<SignInSheet::Instance> instance;
  std::int32_t status;
  nlohmann::json fields;
};

struct Start {
  std::string nonce;
  void* ctx;
  qv_apple_signin_done done;
};

gboolean start_on_main(gpointer data) {
  auto* start = static_cast<Start*>(data);
  if (current) {
    // A copy, since finish_on_main takes a reference and resets current, which would empty its own
    // argument.
    const auto replaced = current;
    finish_on_main(replaced, 1, {{"code", 1001}, {"message", "replaced"}});
  }
  auto instance = std::make_shared<SignInSheet::Instance>();
  instance->done = start->done;
  instance->ctx = start->ctx;
  instance->nonce_digest = sha256_hex(start->nonce);
  // Set before presenting: a presenter may finish at once, and on this thread that can run inline.
  current = instance;
  current_presenter()(SignInSheet(std::move(instance)));
  return G_SOURCE_REMOVE;
}

}  // namespace

const std::string& SignInSheet::nonce_digest() const {
  return instance_->nonce_digest;
}

void SignInSheet::finish(std::int32_t status, nlohmann::json fields) const {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* finish = static_cast<const Finish*>(data);
        finish_on_main(finish->instance, finish->status, finish->fields);
        return G_SOURCE_REMOVE;
      },
      new Finish{instance_, status, std::move(fields)},
      [](gpointer data) { delete static_cast<Finish*>(data); });
}

SignInSheetPresenter set_sign_in_sheet_presenter(SignInSheetPresenter replacement) {
  std::lock_guard lock(presenter_mutex);
  return std::exchange(presenter, std::move(replacement));
}

}  // namespace qv::desktop_native

// The nonce is copied, so the caller's text may go once this returns; null counts as empty.
extern "C" void qv_apple_signin(const char* nonce, void* ctx, qv_apple_signin_done done) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT, &qv::desktop_native::start_on_main,
      new qv::desktop_native::Start{nonce != nullptr ? nonce : "", ctx, done},
      [](gpointer data) { delete static_cast<qv::desktop_native::Start*>(data); });
}
