// The real-module corpus that scripts/fetch-corpus.sh fetches: where its list
// lives and what it names.
#pragma once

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

}  // namespace zabtest
