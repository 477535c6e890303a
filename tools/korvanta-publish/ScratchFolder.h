// A fresh private folder, removed with everything in it on every way out.
#pragma once

#include <filesystem>
#include <string_view>

namespace korvanta::publish {

class ScratchFolder {
 public:
  // Makes "<in>/<stem>XXXXXX"; throws PublishError when it cannot.
  ScratchFolder(const std::filesystem::path& in, std::string_view stem);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvanta::publish
