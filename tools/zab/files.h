// Inputs and outputs of a batch: finding files in folders, naming each output
// after its input, refusing two inputs that would write the same file, never
// replacing a file unless asked to, writing every file beside its target
// first (synced, then renamed into place), and one writer per folder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zab_files.h"

namespace zabcli {

namespace fs = std::filesystem;

struct InputFile {
  fs::path source;    // as the user named it, or found under a folder they named
  fs::path relative;  // its path under the folder named (its file name for a file named)
};

// Extensions are given in lower case with their dot; files are matched in any case.
bool HasExtension(const fs::path& path, std::initializer_list<std::string_view> extensions);
std::string LowerCase(std::string_view text);

struct MissingInput {
  std::string path;
  std::string reason;
};

// Explicit files are taken whatever their extension (the command then says
// what is wrong with them); folders are searched recursively, links to
// folders followed, for files with one of the extensions, in sorted order.
// Paths that do not exist, folders that cannot be read, links that lead
// nowhere or back into a folder being searched are reported in `missing`.
std::vector<InputFile> CollectInputs(std::span<const std::string> arguments,
                                     std::initializer_list<std::string_view> extensions,
                                     std::vector<MissingInput>& missing);

// DIR / relative folder / (stem + extension).
fs::path OutputPath(const fs::path& directory, const InputFile& input, std::string_view extension);

// The name a module decodes to from a tune (or unit) named `stem` that
// records `extension`: the stem itself when it already ends in that
// extension (any letter case; "song.s3m" from "song.s3m.zab"), else the stem
// followed by the extension as recorded.
std::string DecodedName(const std::string& stem, const std::string& extension);

// What a folder holds already, as the names of new tunes must avoid it
// (every key in lower case).
struct FolderNames {
  std::set<std::string> files;    // every name in the folder
  std::set<std::string> tunes;    // its tunes' names without .zab or .zal ("menu")
  std::set<std::string> modules;  // the names its tunes decode to ("menu.s3m")
};

// The tunes of a batch all go into one folder, beside their pack. Each tune is
// named after its module so that it decodes back to that name: "song.zab"
// for song.it; "song.it.zab" where another module of the batch, or a tune
// already in the folder, is also called song (or the stem itself ends in
// the extension); the path under the folder named, with '_' for each '/',
// where the full names meet too ("level1_song.it.zab"); and a "~N" before
// ".zab" as a last resort. A new tune takes no name of the folder's, nor
// one that decodes to the module name of a tune there. Names are compared
// without regard to letter case. A non-empty `fixed[i]` is input i's name
// as it is (a tune of its own module it replaces).
std::vector<std::string> FlatTuneNames(std::span<const InputFile> inputs, const FolderNames& folder = {},
                                       std::span<const std::string> fixed = {});

// The first pair of inputs whose outputs are the same path; false when none.
struct Collision {
  fs::path first;
  fs::path second;
  fs::path output;
};
bool FindCollision(std::span<const InputFile> inputs, std::span<const fs::path> outputs, Collision& found);

// The paths that name something already (a link that leads nowhere counts).
std::vector<fs::path> ExistingPaths(std::span<const fs::path> paths);

// "-" names standard input wherever a file is read: it is read whole (at
// most 4 GiB - 1 bytes, never from a terminal) the first time, and every
// later read of "-" gives the same bytes.
inline bool IsStandardInput(const fs::path& path) { return path == "-"; }
// The name whose extension says a module's format: for standard input, "-"
// with the extension its bytes show (IMPM, "Extended Module: ", SCRM, a
// MOD's signature), else the name itself.
std::string TypedName(const std::string& path);

// Reads a whole regular file of at most 4 GiB - 1 bytes; FIFOs, devices and
// folders are refused without being read (or waited on). On failure `error`
// says why.
bool ReadWholeFile(const fs::path& path, std::vector<uint8_t>& bytes, std::string& error);
// A buffer that one file after another is read into: it keeps its room
// between files (so it holds at most the largest of them), and the room a
// read is about to fill is not cleared first.
class ReadBuffer {
 public:
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  // Room for `size` bytes, whose content is undefined until read into.
  uint8_t* Resize(size_t size);
  void Shrink(size_t size) { size_ = std::min(size, size_); }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t room_ = 0;
};
bool ReadWholeFile(const fs::path& path, ReadBuffer& buffer, std::string& error);
// The same for at most `limit` bytes from the start of the file.
bool ReadFileStart(const fs::path& path, size_t limit, std::vector<uint8_t>& bytes, std::string& error);
// At most `limit` bytes from the start of a file that ReadWholeFile would
// read (refusing the others as it does), and the file's size: for a caller
// that tells what the file is from its start and may leave the rest to a
// reader that takes it a little at a time.
bool ReadFileHead(const fs::path& path, size_t limit, std::vector<uint8_t>& head, uint64_t& size,
                  std::string& error);

// Puts `bytes` at `target` as a whole file through libzab's writer (a new
// file beside it, synced and renamed into place), so no reader ever sees a
// half-written file and an interrupt leaves nothing behind. Without
// `replace` an existing target is left as it is and the write fails; with
// it a link stays a link, to the replaced file. Creates missing parent
// folders.
bool WriteFileAtomically(const fs::path& target, std::span<const uint8_t> bytes, bool replace, std::string& error);
// The same, and with `sync` the file is on disk before it is renamed and
// the rename after (--sync), as a pack always is.
bool WriteFileAtomically(const fs::path& target, std::span<const uint8_t> bytes, bool replace, bool sync,
                         std::string& error);

// A whole file written now into a file without a name beside its target
// and given the target's name only by Commit (through libzab), so that many
// tunes can wait for their pack so, and an interrupt, even SIGKILL, leaves
// nothing of them. Each holds a file descriptor until it is committed.
class PreparedFile {
 public:
  PreparedFile() = default;
  ~PreparedFile();
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&& other) noexcept;

  // False when it cannot be made (a file system without such files, or the
  // write failed): the bytes must then be kept some other way.
  bool Prepare(const fs::path& target, std::span<const uint8_t> bytes);
  bool prepared() const { return file_ != nullptr; }
  // Syncs it and names it `target`, replacing an existing file only with
  // `replace`, as WriteFileAtomically does; the folder is left to SyncFolder.
  bool Commit(bool replace, std::string& error);

 private:
  fs::path target_;
  zab_prepared_file* file_ = nullptr;
};

// Makes the renames done in `folder` durable.
bool SyncFolder(const fs::path& folder, std::string& error);

// "12.3 MiB" style size for summaries.
std::string HumanSize(uint64_t bytes);

}  // namespace zabcli
