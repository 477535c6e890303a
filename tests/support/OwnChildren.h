// The real process service seen through a filter: only the processes a test started itself appear
// in the list and can be ended, so a test of the process-ending logic never reaches another
// program's process, whatever else runs on the machine under the same name.
#pragma once

#include "Processes.h"

#include <algorithm>
#include <set>
#include <vector>

namespace korvanta::test {

class OwnChildrenProcesses final : public platform::IProcesses {
 public:
  explicit OwnChildrenProcesses(std::set<int> children) : children_(std::move(children)) {}

  std::vector<platform::ProcessEntry> Snapshot() override {
    std::vector<platform::ProcessEntry> entries = real_.Snapshot();
    std::erase_if(entries, [this](const platform::ProcessEntry& entry) { return !children_.contains(entry.pid); });
    return entries;
  }
  bool Terminate(int pid) override {
    if (!children_.contains(pid)) {
      refused.push_back(pid);
      return false;
    }
    return real_.Terminate(pid);
  }

  std::vector<int> refused;  // ids outside the test's children that were asked to end

 private:
  std::set<int> children_;
  platform::ProcProcesses real_;
};

}  // namespace korvanta::test
