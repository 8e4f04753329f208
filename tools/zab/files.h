// Inputs and outputs of a batch: finding files in folders, naming each output
// after its input (mirroring a folder's tree), refusing two inputs that would
// write the same file, and writing every file beside its target first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zabcli {

namespace fs = std::filesystem;

struct InputFile {
  fs::path source;    // as the user named it, or found under a folder they named
  fs::path relative;  // where its output goes under the output folder (folder tree kept)
};

// Extensions are given in lower case with their dot; files are matched in any case.
bool HasExtension(const fs::path& path, std::initializer_list<std::string_view> extensions);
std::string LowerCase(std::string_view text);

struct MissingInput {
  std::string path;
  std::string reason;
};

// Explicit files are taken whatever their extension (the command then says
// what is wrong with them); folders are searched recursively for files with
// one of the extensions, in sorted order. Paths that do not exist, and
// folders that cannot be searched, are reported in `missing`.
std::vector<InputFile> CollectInputs(std::span<const std::string> arguments,
                                     std::initializer_list<std::string_view> extensions,
                                     std::vector<MissingInput>& missing);

// DIR / relative folder / (stem + extension).
fs::path OutputPath(const fs::path& directory, const InputFile& input, std::string_view extension);

// The first pair of inputs whose outputs are the same path; false when none.
struct Collision {
  fs::path first;
  fs::path second;
  fs::path output;
};
bool FindCollision(std::span<const InputFile> inputs, std::span<const fs::path> outputs, Collision& found);

// Reads a whole regular file of at most 4 GiB - 1 bytes. On failure `error`
// says why.
bool ReadWholeFile(const fs::path& path, std::vector<uint8_t>& bytes, std::string& error);

// Writes `bytes` to a new file beside `target` and renames it into place, so
// no reader ever sees a half-written file. Creates missing parent folders.
bool WriteFileAtomically(const fs::path& target, std::span<const uint8_t> bytes, std::string& error);

// A fresh, empty file beside `target` for a writer that only takes a path;
// empty on failure.
fs::path ReserveTempBeside(const fs::path& target, std::string& error);
// Renames a finished temporary file over the target (removing it on failure).
bool CommitTemp(const fs::path& temp, const fs::path& target, std::string& error);

// Puts `source` at `target` as a hard link (a copy where links are not
// possible), replacing what is there in one rename.
bool LinkOrCopyAtomically(const fs::path& source, const fs::path& target, std::string& error);

// "12.3 MiB" style size for summaries.
std::string HumanSize(uint64_t bytes);

}  // namespace zabcli
