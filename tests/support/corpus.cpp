// Reading the corpus list.
#include "support/corpus.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace zabtest {

// Locates the corpus list, turns its lines into paths relative to the root folder beside it, and
// matches a module with the tune made from it. FindCorpus reads through ReadCorpusList, and both
// take the location from CorpusListPath. DecodedName builds on TuneOf, which looks at the disk, so
// its answer depends on the tunes present when it is called.
std::string CorpusListPath() {
  // A variable set to an empty string counts as unset.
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
  // A dot before the last slash belongs to a folder, so "a.b/song" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool FindCorpus(Corpus& corpus) {
  std::optional<std::vector<std::string>> list = ReadCorpusList();
  if (!list || list->empty()) return false;
  corpus.root = std::filesystem::path(CorpusListPath()).parent_path() / "root";
  for (const std::string& line : *list)
    corpus.modules.push_back(std::filesystem::path(line).lexically_relative(corpus.root));
  return true;
}

namespace {

// Joins the parts of a relative path: a/b/song.mod gives a_b_song.mod.
std::string Flat(const std::filesystem::path& module) {
  std::string flat;
  for (const std::filesystem::path& part : module) flat += (flat.empty() ? "" : "_") + part.string();
  return flat;
}

}  // namespace

std::filesystem::path TuneOf(const std::filesystem::path& folder, const std::filesystem::path& module) {
  for (const std::string& name : {Flat(module), module.filename().string(), module.stem().string()})
    if (std::filesystem::exists(folder / (name + ".zab"))) return folder / (name + ".zab");
  // With no candidate on disk the plain stem name is returned, so the result may not exist.
  return folder / (module.stem().string() + ".zab");
}

std::string DecodedName(const std::filesystem::path& tunes, const std::filesystem::path& module) {
  // stem() drops only ".zab": song.mod.zab leaves song.mod, which is kept, while song.zab leaves
  // song, which gains ".mod".
  std::string stem = TuneOf(tunes, module).stem().string();
  bool hasIt = LowerExtension(stem) == LowerExtension(module.string());
  return hasIt ? stem : stem + module.extension().string();
}

}  // namespace zabtest
