/*
 * Assembles the configuration context from the record, the package information, the icon, the
 * assets and the permission tables, either on the caller's thread or on a temporary one with a
 * larger fixed stack. The temporary thread leaves its context or error text in a job on the
 * caller's stack, which the caller reads after joining it.
 */
#include "qv/app_config/context.hpp"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>

#include "qv/app_config/commands.hpp"
#include "qv/app_config/permissions.hpp"

namespace qv::app_config {

// Written by qv-embed-assets from the front-end's build output.
webview::AssetTable embedded_assets();

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Generated from icons/window-32x32.rgba when the build is configured.
constexpr std::uint8_t kWindowIcon[] = {
#include "window_icon.inc"
};
// 32 by 32 pixels of four bytes, 4096 in all, to match the size build_context() states.
static_assert(sizeof kWindowIcon == 32 * 32 * 4);

struct ConfigThread {
  std::optional<Context> context;
  std::string error;

  static void* run(void* self) {
    auto& job = *static_cast<ConfigThread*>(self);
    // An exception leaving a thread's start function would end the process, so it becomes text
    // here.
    try {
      job.context = build_context();
    } catch (const std::exception& e) {
      job.error = e.what();
    }
    return nullptr;
  }
};

}  // namespace

Context build_context() {
  return {
      .config = app_config(),
      .package = package_info(),
      .default_window_icon = {.width = 32, .height = 32, .rgba = kWindowIcon},
      .assets = embedded_assets(),
      .permissions = app_permissions(commands()),
      .acl = main_window_grants(commands()),
  };
}

Result<Context, std::string> build_context_on_config_thread() {
  pthread_attr_t attributes;
  if (int e = pthread_attr_init(&attributes); e != 0) {
    return unexpected(std::string("cannot set up the configuration thread: ") + std::strerror(e));
  }
  ConfigThread job;
  pthread_t thread;
  int e = pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  if (e == 0) e = pthread_create(&thread, &attributes, &ConfigThread::run, &job);
  pthread_attr_destroy(&attributes);
  // pthread calls return their error code and don't set errno, hence strerror(e).
  if (e != 0) {
    return unexpected(std::string("cannot start the configuration thread: ") + std::strerror(e));
  }
  // `job` lives in this frame, so the thread must finish before the function returns.
  pthread_join(thread, nullptr);
  if (!job.context) return unexpected("building the context failed: " + job.error);
  return std::move(*job.context);
}

}  // namespace qv::app_config
