#pragma once

// A stand-in for systemd on a private message bus: the Manager calls the extension manager
// makes, units with load and active states, and polkit's part (a caller that does not allow
// interactive authorization is refused where the policy wants an administrator).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::fake_systemd {

class FakeSystemd {
 public:
  // AskThenWait: an interactive call waits until approve(), then passes like AskThenApprove.
  enum class Policy { Allow, AskThenApprove, AskThenRefuse, AskThenWait };
  struct Unit {
    bool enabled = false;
    bool active = false;
    bool failed = false;  // the last start did not come up
    int starts = 0;
    int restarts = 0;
    int stops = 0;
  };

  // Connects to the bus at `address` and owns systemd's name; serves on its own thread.
  explicit FakeSystemd(const std::string& address);
  ~FakeSystemd();

  void add_unit(const std::string& name);
  Unit unit(const std::string& name) const;
  void set_policy(Policy policy);
  // Called (on the fake's thread) when a unit starts or restarts; its answer is the unit's
  // new active state.
  void on_start(std::function<bool(const std::string&)> start);
  void set_active(const std::string& name, bool active);
  // Called (on the fake's thread) with the method's name when an interactive call starts to
  // wait for approve().
  void on_ask(std::function<void(const std::string&)> ask);
  // Lets the waiting interactive call and every later one pass.
  void approve();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A private message bus (dbus-daemon) in a temporary folder, or in `folder` (which it leaves),
// there open to every user of the machine as a system bus is.
class PrivateBus {
 public:
  PrivateBus();
  explicit PrivateBus(const std::string& folder);
  ~PrivateBus();
  const std::string& address() const { return address_; }

 private:
  void start(const std::vector<std::string>& configuration);

  std::string folder_;
  bool owns_folder_ = true;
  std::string address_;
  int pid_ = -1;
};

}  // namespace qv::fake_systemd
