// The real-module corpus that scripts/fetch-corpus.sh fetches: where its list
// lives and what it names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zabtest {

// $ZAB_CORPUS_DIR/modules.txt, or ~/.cache/zab-corpus/modules.txt.
std::string CorpusListPath();

// The module paths of the list, one a line, blank lines skipped; none when
// the list has not been fetched.
std::optional<std::vector<std::string>> ReadCorpusList();

// The path's extension in lower case, with its dot (".mod"); empty without one.
std::string LowerExtension(const std::string& path);

// The fetched corpus; its list names paths under the root/ folder beside it.
struct Corpus {
  std::filesystem::path root;                  // the folder the list's paths lie under
  std::vector<std::filesystem::path> modules;  // relative to root
};
bool FindCorpus(Corpus& corpus);

// The tunes of a tree go into one folder: a module's tune is named after the
// module (song.zab), after its whole name where another module shares the
// stem, or after its path under the folder with '_' for '/' where the names
// meet too. The most specific name that exists in `folder` is the module's.
std::filesystem::path TuneOf(const std::filesystem::path& folder, const std::filesystem::path& module);

// The name decode gives the module made from the tune of `module` in
// `tunes`: the tune's stem, followed by the module's own extension unless it
// ends in it already.
std::string DecodedName(const std::filesystem::path& tunes, const std::filesystem::path& module);

}  // namespace zabtest
