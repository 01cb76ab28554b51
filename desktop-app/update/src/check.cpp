/*
 * Takes one update from the feed's answer to an unpacked bundle, all on the calling thread. Once
 * the download starts, each failure goes through `fail`, which removes the archive and the
 * unpacked folder. On success both stay on disk and their paths are returned.
 */
#include "qv/update/check.hpp"

#include "qv/update/archive_check.hpp"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

// Either path may be absent. Removal errors are dropped so that the caller sees the failure that
// led here.
void discard(const fs::path& archive, const fs::path& extracted) {
  std::error_code ignored;
  fs::remove(archive, ignored);
  fs::remove_all(extracted, ignored);
}

}  // namespace

Result<CheckOutcome, std::string> check_for_update(const CheckSetup& setup, Fetcher& fetcher) {
  auto answer = fetcher.feed(feed_request_url(setup.updates_url, setup.current.build));
  if (!answer) return unexpected(answer.error());
  if (answer->status == 204) return UpToDate{};
  if (answer->status != 200)
    return unexpected("the feed answered " + std::to_string(answer->status));
  auto item = read_feed_item(answer->body);
  if (!item) return unexpected(item.error());
  // The feed's 200 is not enough. With build 120 running, an answer of 120 or 99 ends as up to
  // date and 121 goes on.
  if (!is_newer_build(item->build, setup.current.build)) return UpToDate{};

  const auto archive = setup.update_folder / kArchiveName;
  const auto extracted = setup.update_folder / "extracted";
  discard(archive, extracted);
  auto fail = [&](std::string text) -> Result<CheckOutcome, std::string> {
    discard(archive, extracted);
    return unexpected(std::move(text));
  };
  auto downloaded = fetcher.download(item->url, archive, item->length);
  if (!downloaded) return fail("downloading " + item->url + ": " + downloaded.error());
  auto checked =
      check_archive(archive, {item->length, item->sha256, item->signature}, setup.public_key);
  if (!checked) return fail(checked.error());
  std::error_code error;
  fs::create_directory(extracted, error);
  if (error) return fail("making " + extracted.string() + ": " + error.message());
  auto unpacked = unpack_bundle(archive, extracted, setup.bundle_name);
  if (!unpacked) return fail(unpacked.error());
  // The identifier comes from the running bundle and the build from the feed, so a correctly
  // signed archive of another app or another release is still refused.
  auto bundle = check_bundle(
      extracted / setup.bundle_name,
      {.identifier = setup.current.identifier, .build = item->build, .short_version = {}});
  if (!bundle) return fail(bundle.error());
  return FoundUpdate{std::move(*item), archive, extracted / setup.bundle_name};
}

}  // namespace qv::update
