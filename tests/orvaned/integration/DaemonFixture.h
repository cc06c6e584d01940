// What most integration tests stand on: a temporary folder and a broker of the
// test's own, the daemon the test starts there, and a client on the broker.
// On a failure the daemon's log and frames are printed; at the end all goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "Harness.h"

namespace orvane::daemon::integration {

class DaemonFixture : public ::testing::Test {
 protected:
  // `name` tells the tests' folders apart in /tmp.
  explicit DaemonFixture(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    std::string pattern = "/tmp/orvaned-" + name_ + "-XXXXXX";
    directory_ = ::mkdtemp(pattern.data());
    broker_ = std::make_unique<Broker>(directory_);
    broker_->start();
  }
  void TearDown() override {
    client_.reset();
    if (HasFailure() && daemon_)
      std::cerr << "--- orvaned log ---\n"
                << daemon_->log() << "--- frames ---\n"
                << daemon_->frameLog();
    daemon_.reset();
    broker_.reset();
    std::filesystem::remove_all(directory_);
  }

  std::filesystem::path directory_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<TestClient> client_;

 private:
  std::string name_;
};

}  // namespace orvane::daemon::integration
