#include "qv/desktop_native/bundle.hpp"

#include <system_error>

#include "qv/desktop_native/property_list.hpp"

namespace qv::desktop_native {

std::optional<Bundle> bundle_of(const std::filesystem::path& executable) {
  const auto mac_os = executable.parent_path();
  const auto contents = mac_os.parent_path();
  if (mac_os.filename() != "MacOS" || contents.filename() != "Contents" ||
      contents.parent_path().extension() != ".app") {
    return std::nullopt;
  }
  const auto info = read_plist(contents / "Info.plist");
  if (!info) return std::nullopt;
  auto identifier = dictionary_string(info->root.get(), "CFBundleIdentifier");
  // The identifier is required, so a folder without one counts as no bundle; the version may be
  // absent.
  if (!identifier || identifier->empty()) return std::nullopt;
  return Bundle{executable, std::move(*identifier),
                dictionary_string(info->root.get(), "CFBundleVersion")};
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

const std::optional<Bundle>& main_bundle() {
  static const std::optional<Bundle> bundle = [] {
    const auto executable = running_executable();
    return executable ? bundle_of(*executable) : std::nullopt;
  }();
  return bundle;
}

}  // namespace qv::desktop_native
