// Reading the corpus list.
#include "support/corpus.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace zabtest {

// Finds the corpus list through the environment, reads it into module paths and classifies a path
// by its extension.
std::string CorpusListPath() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("ZAB_CORPUS_DIR"); dir && *dir) return std::string(dir) + "/modules.txt";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/zab-corpus/modules.txt";
}

std::optional<std::vector<std::string>> ReadCorpusList() {
  std::ifstream in(CorpusListPath());
  if (!in) return std::nullopt;
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
}

std::string LowerExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "/a.b/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace zabtest
