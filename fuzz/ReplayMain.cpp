// Replays a fuzz target's inputs as ordinary tests, without libFuzzer: one test per file named on
// the command line, or by default per file of corpus/<target>/ and crashes/<target>/, so a failure
// names the input that caused it. ctest runs each committed file as its own test (the list is
// taken when CMake runs), and a broken check aborts only that test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

struct Input {
  fs::path path;
  std::string name;  // a test name: the folder's last part and the file name, letters and digits only
};

// Every regular file of each folder, sorted so the tests keep their names and order from run to run.
// Hidden files (the folders' placeholders) are not inputs.
std::vector<fs::path> gFiles;  // from the command line

std::string TestName(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

std::vector<Input> Inputs() {
  std::vector<Input> inputs;
  std::set<std::string> names;
  if (!gFiles.empty()) {
    for (const fs::path& file : gFiles) {
      std::string name = TestName(file.filename().string());
      while (!names.insert(name).second) name += "_";
      inputs.push_back({file, name});
    }
    return inputs;
  }
  for (const char* group : {"corpus", "crashes"}) {
    const fs::path dir = fs::path(KORVANTA_FUZZ_FOLDER) / group / KORVANTA_FUZZ_TARGET;
    std::error_code error;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
      const std::string file = entry.path().filename().string();
      if (entry.is_regular_file() && !file.starts_with(".") && file != "README.md") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::string name = TestName(std::string(group) + "_" + file.filename().string());
      while (!names.insert(name).second) name += "_";
      inputs.push_back({file, name});
    }
  }
  return inputs;
}

// Names the input in test listings and failure messages.
void PrintTo(const Input& input, std::ostream* out) { *out << input.path.string(); }

class Replay : public testing::TestWithParam<Input> {};

TEST_P(Replay, RunsCleanly) {
  const fs::path& path = GetParam().path;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << path;
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The input's path on standard error first: an abort inside the target prints nothing else of it.
  std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
  // A copy of exactly the input's size, never a null pointer, as libFuzzer passes it, so reads past
  // the end are caught by the sanitizers.
  const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  EXPECT_EQ(LLVMFuzzerTestOneInput(data.get(), bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Input, Replay, testing::ValuesIn(Inputs()),
                         [](const testing::TestParamInfo<Input>& input) { return input.param.name; });
// A target whose folders are all empty still builds and passes.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Replay);

}  // namespace

int main(int argc, char** argv) {
  // The inputs are listed before GoogleTest reads its flags: that is when the tests are made.
  for (int i = 1; i < argc; ++i)
    if (!std::string_view(argv[i]).starts_with("--gtest")) gFiles.emplace_back(argv[i]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
