// The tool's file writer on its own, in the process: the run's up-front
// check for outputs that exist is not all that keeps a file from being
// replaced, since a file may appear between the check and the write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "support/files.h"

namespace zabcli {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Writer {
  const char* name;
  std::function<bool(const fs::path&, const Bytes&, bool, std::string&)> write;
};

const Writer kWriters[] = {
    {"WriteFileAtomically",
     [](const fs::path& target, const Bytes& bytes, bool replace, std::string& error) {
       return WriteFileAtomically(target, bytes, replace, error);
     }},
    {"PreparedFile",
     [](const fs::path& target, const Bytes& bytes, bool replace, std::string& error) {
       PreparedFile file;
       if (!file.Prepare(target, bytes)) return error = "not prepared", false;
       return file.Commit(replace, error);
     }},
};

TEST(ToolFileWriter, WithoutReplacingAnExistingFileOrADanglingLinkStaysAndTheWriteFails) {
  const Bytes mine = {'m', 'i', 'n', 'e'};
  const Bytes tune = {'Z', 'A', 'L', '1', 1, 2, 3};
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    zabtest::TempDir dir;
    const fs::path file = fs::path(dir.path()) / "song.zab", link = fs::path(dir.path()) / "dangling.zab";
    const fs::path gone = fs::path(dir.path()) / "gone" / "x.zab";
    ASSERT_TRUE(zabtest::WriteFile(file.string(), mine));
    fs::create_symlink(gone, link);

    for (const fs::path& target : {file, link}) {
      SCOPED_TRACE(target.filename().string());
      std::string error;
      EXPECT_FALSE(w.write(target, tune, false, error));
      EXPECT_NE(error.find(target.string() + " exists already"), std::string::npos) << error;
    }
    EXPECT_EQ(zabtest::ReadFile(file.string()), mine);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), gone) << "the link stays a link, to where it led";
    EXPECT_FALSE(fs::exists(gone.parent_path())) << "nothing written through the link";
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"dangling.zab", "song.zab"})) << "no temporary file left";

    // Asked to, the writer replaces the file.
    std::string error;
    EXPECT_TRUE(w.write(file, tune, true, error)) << error;
    EXPECT_EQ(zabtest::ReadFile(file.string()), tune);
  }
}

}  // namespace
}  // namespace zabcli
