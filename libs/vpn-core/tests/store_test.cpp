/*
 * Checks how the store keeps the wanted state, the settings and the session history as JSON files
 * in the vpn folder of a container folder. Loading reads the file afresh and falls back to
 * defaults: silently if the file is missing, with one logged error if it cannot be read or is not
 * valid. Saving and clearing return their error to the caller instead of logging it, and a failed
 * save leaves the earlier file in place. Many tests therefore write a file by hand and then call a
 * loader, or save and then look at the raw file and the captured log.
 */
#include "qv/vpn_core/store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "file_size_limit.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"

namespace qv::vpn_core {
namespace {

namespace fs = std::filesystem;
namespace log = qv::base::log;

// A file that cannot be opened reads as an empty text, with no failure of its own.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The unnamed stream is closed at the end of the statement, so a loader called next sees the whole
// text.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Ends an hour after the start, with fixed byte counts: a start at 1700000000 gives an end at
// 1700003600.
ipc::PastSession session(std::uint64_t started_at, std::vector<std::string> locations) {
  return {std::move(locations), started_at, started_at + 3600, 2048, 1024};
}

// A fresh container folder per test, with the store opened on it and every log event kept.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-store-XXXXXX").string();
    // mkdtemp creates the folder and writes its name over the X characters, so it needs the
    // string's own writable buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    container_ = pattern;
    auto opened = Store::open(container_);
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }
  void TearDown() override { fs::remove_all(container_); }

  // Usable only after SetUp has filled store_. A failed ASSERT there keeps the test body from
  // running, so no test gets here with an empty optional.
  Store& store() { return *store_; }
  // Spells out the folder instead of asking the store, so a store that wrote elsewhere would be
  // noticed. An empty name gives the folder itself.
  fs::path file(std::string_view name) const { return container_ / "vpn" / name; }

  fs::path container_;
  std::optional<Store> store_;
  // Built with the fixture, before SetUp opens the store, so anything logged while opening would
  // also show in the tests that expect no records.
  log::Capture logs_;
};

TEST_F(StoreTest, OpenCreatesTheFolderWithItsParentsAndAcceptsAnExistingOne) {
  EXPECT_EQ(store().folder(), container_ / "vpn");
  EXPECT_TRUE(fs::is_directory(container_ / "vpn"));

  const auto deep = container_ / "a" / "b";
  auto fresh = Store::open(deep);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fs::is_directory(deep / "vpn"));
  EXPECT_TRUE(Store::open(deep)) << "an existing folder is no failure";

  // With a plain file where the container should be, the vpn folder cannot be made below it, and
  // the error is the system's own text.
  write_file(container_ / "plain", "x");
  auto blocked = Store::open(container_ / "plain");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory");
}

TEST_F(StoreTest, MissingFilesGiveTheDefaultsSilently) {
  EXPECT_EQ(store().state(), State{});
  EXPECT_TRUE(store().history().empty());
  const auto settings = store().settings();
  EXPECT_EQ(settings, Store::default_settings());
  EXPECT_TRUE(settings.kill_switch) << "no settings file: the kill switch is on";

  // Changing one field of a fresh record and comparing the whole shows that default_settings
  // differs in nothing else.
  ipc::Settings present_record;
  present_record.kill_switch = true;
  EXPECT_EQ(Store::default_settings(), present_record) << "differs only in the kill switch";

  EXPECT_TRUE(logs_.records().empty());
  EXPECT_TRUE(fs::is_empty(store().folder())) << "loading writes nothing";
}

TEST_F(StoreTest, SavedFilesHaveThePrettyLayout) {
  // Pairs a save with the file it has to write and that file's exact text.
  struct Case {
    std::string_view name;
    std::function<Result<void, std::string>(Store&)> save;
    std::string_view text;
  };
  // The texts are compared byte for byte: two spaces of indent and no newline at the end. A
  // missing location is written as null, and an empty list as [] on one line. In the settings,
  // empty apps and groups are written, but an empty domains list is left out.
  // transport_mode_supported is written as true because loading ignores the transport mode without
  // it.
  const Case cases[] = {
      {kStateFile, [](Store& s) { return s.save_state({}); },
       "{\n"
       "  \"wanted\": false,\n"
       "  \"location\": null\n"
       "}"},
      {kStateFile,
       [](Store& s) {
         return s.save_state({true, "de-fra"});
       },
       "{\n"
       "  \"wanted\": true,\n"
       "  \"location\": \"de-fra\"\n"
       "}"},
      {kSettingsFile, [](Store& s) { return s.save_settings(Store::default_settings()); },
       "{\n"
       "  \"transport_mode_supported\": true,\n"
       "  \"kill_switch\": true,\n"
       "  \"auto_connect\": false,\n"
       "  \"auto_connect_target\": {\n"
       "    \"type\": \"last_location\"\n"
       "  },\n"
       "  \"auto_connect_networks\": \"any_network\",\n"
       "  \"filters\": {\n"
       "    \"ad_block\": false,\n"
       "    \"anti_malware\": false,\n"
       "    \"family_safe_mode\": false\n"
       "  },\n"
       "  \"split_tunnel\": {\n"
       "    \"enabled\": false,\n"
       "    \"mode\": \"include\",\n"
       "    \"apps\": [],\n"
       "    \"groups\": []\n"
       "  },\n"
       "  \"transport_mode\": \"wire_guard\",\n"
       "  \"openvpn_transport\": \"auto\"\n"
       "}"},
      {kHistoryFile, [](Store& s) { return s.save_history({}); }, "[]"},
      {kHistoryFile,
       [](Store& s) {
         return s.save_history(
             {session(1700007200, {"de-fra", "us-nyc"}), session(1700000000, {})});
       },
       "[\n"
       "  {\n"
       "    \"locations\": [\n"
       "      \"de-fra\",\n"
       "      \"us-nyc\"\n"
       "    ],\n"
       "    \"started_at\": 1700007200,\n"
       "    \"ended_at\": 1700010800,\n"
       "    \"rx_bytes\": 2048,\n"
       "    \"tx_bytes\": 1024\n"
       "  },\n"
       "  {\n"
       "    \"locations\": [],\n"
       "    \"started_at\": 1700000000,\n"
       "    \"ended_at\": 1700003600,\n"
       "    \"rx_bytes\": 2048,\n"
       "    \"tx_bytes\": 1024\n"
       "  }\n"
       "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto saved = c.save(store());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(file(c.name)), c.text);
    // Only the owner may read or write a saved file.
    EXPECT_EQ(fs::status(file(c.name)).permissions(), fs::perms(0600));
  }
}

TEST_F(StoreTest, WhatIsSavedLoadsBack) {
  const State state{true, "us-nyc"};
  ASSERT_TRUE(store().save_state(state));
  EXPECT_EQ(store().state(), state);

  // Most values set here differ from the defaults, since a field lost on the way would load as its
  // default and otherwise go unnoticed. The kill switch stays off, unlike in the settings a failed
  // load gives, so a fallback to those would show too.
  ipc::Settings settings;
  settings.auto_connect = true;
  settings.auto_connect_target = ipc::auto_connect_target::Location{"se-sto"};
  settings.auto_connect_networks = ipc::AutoConnectNetworks::UnsecuredWifi;
  settings.filters = {true, false, true};
  settings.split_tunnel.enabled = true;
  settings.split_tunnel.mode = ipc::SplitMode::MultiLocation;
  settings.split_tunnel.groups = {{"de-fra", {"browser"}}};
  settings.split_tunnel.domains = {"example.com"};
  settings.split_tunnel.app_signatures = {{"/usr/bin/app", "app", std::nullopt}};
  settings.transport_mode = ipc::TransportMode::Stealth;
  settings.openvpn_transport = ipc::OpenVpnTransport::Tcp;
  ASSERT_TRUE(store().save_settings(settings));
  EXPECT_EQ(store().settings(), settings);

  // The store keeps what it is given, most recent first; cutting the list is its owner's job.
  std::vector<ipc::PastSession> history;
  // Counts down so that the latest start, 300000, comes first and 10000 last.
  for (std::uint64_t i = 30; i > 0; --i) history.push_back(session(i * 10000, {"loc"}));
  ASSERT_TRUE(store().save_history(history));
  EXPECT_EQ(store().history(), history);

  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(StoreTest, SettingsFileRules) {
  ipc::Settings stealth_kill_off;
  stealth_kill_off.transport_mode = ipc::TransportMode::Stealth;
  struct Case {
    std::string_view text;
    ipc::Settings expected;
  };
  // An empty object is not the same as a missing file: it leaves the kill switch off, where a
  // missing file turns it on. The transport mode counts only if the marker is present and true.
  // Unknown keys are skipped, whatever they hold.
  const Case cases[] = {
      // A present record lacking keys takes the record's defaults: the kill switch off.
      {"{}", ipc::Settings{}},
      {R"({"transport_mode_supported": true, "transport_mode": "stealth"})", stealth_kill_off},
      // Without the marker, the mode is not trusted.
      {R"({"transport_mode": "stealth"})", ipc::Settings{}},
      {R"({"transport_mode_supported": false, "transport_mode": "stealth"})", ipc::Settings{}},
      {R"({"kill_switch": true, "future_key": [1, {"a": null}]})", Store::default_settings()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file(kSettingsFile), c.text);
    EXPECT_EQ(store().settings(), c.expected);
    EXPECT_EQ(read_file(file(kSettingsFile)), c.text) << "loading never rewrites the file";
  }
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(StoreTest, StateWithoutLocationReadsAsNone) {
  // Either key may be absent without an error: wanted then reads as false, and the location as
  // none.
  write_file(file(kStateFile), R"({"wanted": true})");
  EXPECT_EQ(store().state(), (State{true, std::nullopt}));
  write_file(file(kStateFile), R"({"location": "de-fra"})");
  EXPECT_EQ(store().state(), (State{false, "de-fra"}));
}

// Each loader with a broken file: the default, one error line naming the file, the file
// left as it was.
TEST_F(StoreTest, InvalidFilesAreLoggedGiveTheDefaultsAndStay) {
  auto load_state = [](const Store& s) { return s.state() == State{}; };
  auto load_settings = [](const Store& s) { return s.settings() == Store::default_settings(); };
  // One bad entry costs the whole list: in the history case below the first session is complete,
  // yet nothing of it is returned.
  auto load_history = [](const Store& s) { return s.history().empty(); };
  struct Case {
    std::string_view name;
    std::string_view text;
    std::function<bool(const Store&)> gives_default;
    std::string_view reader_text;
  };
  // reader_text is the end of the logged line, with the place where reading stopped. Columns count
  // from 1: in the filters case the 5 is the 35th character. An empty file stops at column 0, as
  // nothing has been read.
  const Case cases[] = {
      {kStateFile, R"({"wanted": true, "wanted": false})", load_state,
       "duplicate field `wanted` at line 1 column 32"},
      {kStateFile, "[]", load_state,
       "invalid type: sequence, expected struct State at line 1 column 2"},
      {kStateFile, R"({"wanted": true} x)", load_state, "trailing characters at line 1 column 18"},
      {kStateFile, "", load_state, "EOF while parsing a value at line 1 column 0"},
      {kSettingsFile, R"({"kill_switch": false, "filters": 5})", load_settings,
       "invalid type: integer `5`, expected struct Filters at line 1 column 35"},
      {kSettingsFile, "null", load_settings,
       "invalid type: null, expected struct StoredSettings at line 1 column 4"},
      {kHistoryFile,
       R"([{"locations": [], "started_at": 1, "ended_at": 2, "rx_bytes": 0, "tx_bytes": 0},)"
       R"( {"locations": [], "started_at": 1, "rx_bytes": 0, "tx_bytes": 0}])",
       load_history, "missing field `ended_at` at line 1 column 146"},
      {kHistoryFile, "{}", load_history,
       "invalid type: map, expected a sequence at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, the records of earlier cases would add up and the count of one below would
    // fail from the second case on.
    logs_.clear();
    write_file(file(c.name), c.text);
    EXPECT_TRUE(c.gives_default(store()));
    const auto records = logs_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::error);
    EXPECT_EQ(records[0].target, "store");
    EXPECT_EQ(records[0].message,
              file(c.name).string() + " is not valid: " + std::string(c.reader_text));
    EXPECT_EQ(read_file(file(c.name)), c.text);
    fs::remove(file(c.name));
  }
}

TEST_F(StoreTest, UnreadableFilesAreLoggedAndGiveTheDefaults) {
  // A folder under the file's name cannot be read as a file, which the system reports as "Is a
  // directory".
  fs::create_directory(file(kStateFile));
  EXPECT_EQ(store().state(), State{});
  // The byte C3 starts a two-byte character, but 28 cannot continue one. The text is refused as a
  // failed read, before it is judged as JSON, so the message starts with "reading".
  write_file(file(kSettingsFile), "{\"kill_switch\": \"\xC3\x28\"}");
  EXPECT_EQ(store().settings(), Store::default_settings());

  const std::vector<log::Record> expected = {
      {log::Level::error, "store", "reading " + file(kStateFile).string() + ": Is a directory"},
      {log::Level::error, "store",
       "reading " + file(kSettingsFile).string() + ": stream did not contain valid UTF-8"},
  };
  EXPECT_EQ(logs_.records(), expected);
}

TEST_F(StoreTest, ASaveReplacesALongerLooserFileAndLeavesNothingElse) {
  // The first text is longer than the second, so remains of it after the new text would make the
  // file invalid.
  ASSERT_TRUE(store().save_state({true, "a-much-longer-location-name"}));
  // A save must not take over the looser mode of the file it replaces; the result is 0600 again.
  fs::permissions(file(kStateFile), fs::perms(0644));
  ASSERT_TRUE(store().save_state({false, "b"}));
  EXPECT_EQ(store().state(), (State{false, "b"}));
  EXPECT_EQ(fs::status(file(kStateFile)).permissions(), fs::perms(0600));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file(""))) {
    names.push_back(entry.path().filename().string());
  }
  // The folder holds the state file alone, so a save leaves no temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{std::string(kStateFile)});
}

TEST_F(StoreTest, ASymbolicLinkInPlaceOfTheFileIsReplacedNeverWrittenThrough) {
  const auto target = file("elsewhere");
  write_file(target, "untouched");
  // Writing through the link would change the file it points to. The save puts a plain file in the
  // link's place instead, and the target keeps its text.
  fs::create_symlink(target, file(kStateFile));
  ASSERT_TRUE(store().save_state({true, "de-fra"}));
  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(file(kStateFile)));
  EXPECT_EQ(store().state(), (State{true, "de-fra"}));
}

TEST_F(StoreTest, AFailedWriteReportsItAndLeavesTheEarlierFile) {
  ASSERT_TRUE(store().save_state({true, "de-fra"}));
  const auto before = read_file(file(kStateFile));

  // Declared outside the block so that the result outlives the limit, which is destroyed before
  // the checks run.
  Result<void, std::string> saved;
  {
    testing::FileSizeLimit limit(4);
    saved = store().save_state({});
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File too large");
  // The new text never reaches the file's own name when writing it fails, so the old state still
  // loads.
  EXPECT_EQ(read_file(file(kStateFile)), before);
  EXPECT_EQ(store().state(), (State{true, "de-fra"}));
}

TEST_F(StoreTest, AFailedRenameReportsItAndLeavesTheEarlierFile) {
  // A folder that holds a file cannot be replaced by a rename.
  fs::create_directory(file(kHistoryFile));
  write_file(file(kHistoryFile) / "kept", "kept");

  auto saved = store().save_history({session(1, {"x"})});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Is a directory");
  EXPECT_EQ(read_file(file(kHistoryFile) / "kept"), "kept");
}

TEST_F(StoreTest, ClearHistoryRemovesTheFileAndAcceptsItsAbsence) {
  ASSERT_TRUE(store().save_history({session(1, {"x"})}));
  ASSERT_TRUE(store().clear_history());
  EXPECT_FALSE(fs::exists(file(kHistoryFile)));
  EXPECT_TRUE(store().clear_history()) << "a missing file counts as removed";

  // A folder in place of the file is a real failure, unlike a missing file, and is handed back to
  // the caller.
  fs::create_directory(file(kHistoryFile));
  auto cleared = store().clear_history();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "Is a directory");
  EXPECT_TRUE(logs_.records().empty()) << "the callers log failures of a save or removal";
}

}  // namespace
}  // namespace qv::vpn_core
