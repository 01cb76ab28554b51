#pragma once

// The framework's own window (GTK, main thread only): the outcome of a check the user asked
// for, or a found update with "Install and Relaunch" and "Later".

#include <functional>
#include <string>

namespace qv::update {

class UpdateWindow {
 public:
  explicit UpdateWindow(std::string product) : product_(std::move(product)) {}
  ~UpdateWindow();
  UpdateWindow(const UpdateWindow&) = delete;
  UpdateWindow& operator=(const UpdateWindow&) = delete;

  void show_up_to_date(const std::string& version);
  void show_failure(const std::string& text);
  // One of the two runs once, when its button is pressed; closing the window counts as later.
  void show_available(const std::string& version, std::function<void()> install_now,
                      std::function<void()> later);

 private:
  void show(const std::string& heading, const std::string& text, bool offer);
  void close();

  std::string product_;
  void* window_ = nullptr;  // GtkWidget*
  std::function<void()> install_now_;
  std::function<void()> later_;
};

}  // namespace qv::update
