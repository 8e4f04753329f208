// Input discovery, output naming and atomic writes.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "cleanup.h"
#include "zab_files.h"

namespace zabcli {

namespace {

// Turns command-line arguments into a list of distinct inputs, derives output names from it, and
// reads and writes the files. CollectInputs gives each input a path to open and a relative path;
// OutputPath keeps the folders of the relative path, while FlatTuneNames can fold them into a
// single name. File contents are read either through OpenRegular, which refuses anything but
// regular files, or from one cached copy of standard input that every reader shares. Writing is
// left to libzab: WriteFileAtomically does it in one call, PreparedFile splits it into Prepare and
// Commit. Failures come back as a return value, mostly with the reason in `error`.
constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFu;  // every format's sizes are 32-bit

// Has to be called before anything else can change errno, so callers build their message ahead of
// closing the descriptor.
std::string ErrnoText() { return std::strerror(errno); }

bool MakeParent(const fs::path& target, std::string& error) {
  fs::path parent = target.parent_path();
  // A bare name such as "song.zab" has no parent, and there is nothing to create. Folders that
  // exist already are no error to create_directories either.
  if (parent.empty()) return true;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    error = "cannot create folder " + parent.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Opens a regular file for reading. O_NONBLOCK keeps the open of a FIFO from
// waiting for a writer; anything but a regular file is then refused unread.
int OpenRegular(const fs::path& path, uint64_t& size, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open: " + ErrnoText();
    return -1;
  }
  struct stat info {};
  // The check is made on the open descriptor rather than the path, so it describes the very file
  // that will be read even if the name is changed meanwhile. `info` starts zeroed, so the S_ISDIR
  // test below is false when fstat itself failed.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? "a folder, not a file" : "not a regular file";
    ::close(fd);
    return -1;
  }
  size = static_cast<uint64_t>(info.st_size);
  return fd;
}

// OpenRegular for a file that every format's 32-bit sizes can hold.
int OpenWithinFormats(const fs::path& path, uint64_t& size, std::string& error) {
  int fd = OpenRegular(path, size, error);
  // A file of exactly 0xFFFFFFFF bytes still passes; one byte more is refused. On refusal the
  // descriptor is closed here, so a caller owns one only when the result is not negative.
  if (fd >= 0 && size > kMaxFileBytes) {
    error = "larger than 4 GiB";
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `wanted` bytes are in or the file ends; `done` says how many came.
bool ReadUpTo(int fd, uint8_t* bytes, size_t wanted, size_t& done, std::string& error) {
  done = 0;
  // read may return fewer bytes than asked for, so the loop goes on from `done` until the request
  // is met. End of file is not an error here: a caller that needs every byte has to compare `done`
  // with `wanted`.
  while (done < wanted) {
    ssize_t n = ::read(fd, bytes + done, wanted - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error = "read failed: " + ErrnoText();
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The vector's size on entry is the number of bytes wanted. It is cut to what came, also on
// failure, so no filler bytes are left at its end.
bool ReadUpTo(int fd, std::vector<uint8_t>& bytes, std::string& error) {
  size_t done = 0;
  bool ok = ReadUpTo(fd, bytes.data(), bytes.size(), done, error);
  bytes.resize(done);
  return ok;
}

// What one search of a folder argument shares down the recursion. `missing` and `found` refer to
// the caller's lists, and `root` is the folder as it was named, from which relative paths are
// taken.
struct WalkState {
  std::initializer_list<std::string_view> extensions;
  std::vector<MissingInput>& missing;
  std::vector<InputFile>& found;
  fs::path root;
  std::set<std::pair<dev_t, ino_t>> open;  // folders on the way down: a link back to one is a loop
};

// stat follows links, so a link and the folder it leads to give the same device and inode pair.
// That is what lets Walk notice a loop whatever path it came by.
bool FolderIdentity(const fs::path& folder, std::pair<dev_t, ino_t>& id) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  id = {info.st_dev, info.st_ino};
  return true;
}

void Walk(const fs::path& folder, WalkState& state) {
  std::pair<dev_t, ino_t> id;
  // The set holds just the folders between the root and this one. When the insertion fails, the
  // entry belongs to a call further up, so this return must not erase it.
  if (!FolderIdentity(folder, id) || !state.open.insert(id).second) {
    state.missing.push_back({folder.string(), "a link that leads back into a folder being searched (a loop)"});
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  std::vector<fs::directory_entry> entries;
  // The entries are gathered before any is visited, so that they can be sorted and the order of
  // inputs does not depend on how the file system lists them. If reading fails midway, the error
  // is recorded and the entries already gathered are still searched.
  for (; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) state.missing.push_back({folder.string(), "cannot read the folder: " + ec.message()});
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& entry : entries) {
    std::error_code typeError;
    fs::file_status status = entry.status(typeError);  // follows links
    // Judged by name alone, before the type is known, so that an entry whose type cannot be read,
    // such as a link with no target, is reported only if its extension was asked for. Link loops
    // are reported whatever their name.
    bool wanted = HasExtension(entry.path(), state.extensions);
    if (typeError == std::errc::too_many_symbolic_link_levels) {
      state.missing.push_back({entry.path().string(), "a link loop"});
    } else if (typeError) {
      if (wanted) state.missing.push_back({entry.path().string(), typeError.message()});
    } else if (fs::is_directory(status)) {
      Walk(entry.path(), state);
    } else if (wanted && fs::is_regular_file(status)) {
      // The relative path keeps the folders below the root: with root "music", "music/a/song.it"
      // is recorded as "a/song.it".
      state.found.push_back({entry.path(), entry.path().lexically_relative(state.root)});
    }
  }
  // Leaving the folder takes it off the set, so a second link to it from elsewhere is not mistaken
  // for a loop. Files then found twice are dropped by CollectInputs.
  state.open.erase(id);
}

// Names are compared in this form, so "Song" and "song" count as a clash. The sets in FolderNames
// are looked up with it and must hold lower-case names.
std::string Key(const std::string& name) { return LowerCase(name); }

}  // namespace

// Changes ASCII letters only and does not depend on the locale; the bytes of multi-byte characters
// pass unchanged.
std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The extensions must be given in lower case with their dot. Only the last one of the path counts:
// "SONG.IT" matches ".it", "song.it.zab" does not.
bool HasExtension(const fs::path& path, std::initializer_list<std::string_view> extensions) {
  std::string ext = LowerCase(path.extension().string());
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

std::vector<InputFile> CollectInputs(std::span<const std::string> arguments,
                                     std::initializer_list<std::string_view> extensions,
                                     std::vector<MissingInput>& missing) {
  std::vector<InputFile> inputs;
  bool standardInput = false;
  for (const std::string& argument : arguments) {
    fs::path path(argument);
    if (IsStandardInput(path)) {
      // Standard input can be read only once, so a repeated "-" adds no second input.
      if (!std::exchange(standardInput, true)) inputs.push_back({path, path});
      continue;
    }
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) {
      std::vector<InputFile> found;
      WalkState state{extensions, missing, found, path, {}};
      Walk(path, state);
      inputs.insert(inputs.end(), found.begin(), found.end());
    } else if (fs::exists(status)) {
      // A file named outright is taken whatever its extension; the filter applies to folder
      // searches. Its relative path is the bare file name, so the folders it was named with do not
      // reappear in the output.
      inputs.push_back({path, path.filename()});
    } else if (ec == std::errc::too_many_symbolic_link_levels) {
      missing.push_back({argument, "a link loop"});
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      missing.push_back({argument, ec.message()});
    } else {
      missing.push_back({argument, "no such file or folder"});
    }
  }
  // A file named twice (as itself and inside a folder named, or by two
  // paths) is one input, where it was first named.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<InputFile> once;
  for (InputFile& input : inputs) {
    struct stat info {};
    // Device and inode identify the file, so hard links and symbolic links to one file also count
    // as the same input. An input that stat cannot look up is kept.
    if (::stat(input.source.c_str(), &info) == 0 && !seen.insert({info.st_dev, info.st_ino}).second) continue;
    once.push_back(std::move(input));
  }
  return once;
}

fs::path OutputPath(const fs::path& directory, const InputFile& input, std::string_view extension) {
  // The extension is appended to the stem instead of using replace_extension, which would eat a
  // dot inside the name: "a/song.v2.it" with ".zab" becomes "a/song.v2.zab" under `directory`.
  fs::path name = input.relative.stem();
  name += std::string(extension);
  return (directory / input.relative.parent_path() / name).lexically_normal();
}

std::string DecodedName(const std::string& stem, const std::string& extension) {
  // A stem that already ends in the extension, in either case, is the whole name: "song.it" with
  // ".it" stays "song.it", while "song" becomes "song.it". FlatTuneNames relies on this to foresee
  // what a tune will decode to.
  if (!extension.empty() && LowerCase(fs::path(stem).extension().string()) == LowerCase(extension)) return stem;
  return stem + extension;
}

// Gives each module a tune name for one flat folder, trying the stem, then the file name, then the
// whole relative path joined by "_", and at last a "~2", "~3" suffix. With "a/song.it" and
// "b/song.it", "song" and "song.it" both clash, so the results are "a_song.it.zab" and
// "b_song.it.zab". A non-empty entry of `fixed` settles the name of the module at the same index.
std::vector<std::string> FlatTuneNames(std::span<const InputFile> inputs, const FolderNames& folder,
                                       std::span<const std::string> fixed) {
  size_t n = inputs.size();
  std::vector<std::string> names(n);
  auto isFixed = [&](size_t i) { return i < fixed.size() && !fixed[i].empty(); };
  // False for a name such as "song.it.it": its stem "song.it" would decode to "song.it" and lose
  // an extension. Such a module starts from its full file name instead.
  auto decodesBack = [&](size_t i, const std::string& stem) {
    return DecodedName(stem, inputs[i].relative.extension().string()) == inputs[i].relative.filename().string();
  };
  // A name the folder holds, or one whose tune would decode to the module
  // name of a tune it holds.
  auto inFolder = [&](size_t i, const std::string& name) {
    return folder.tunes.count(Key(name)) != 0 || folder.files.count(Key(name + ".zab")) != 0 ||
           folder.modules.count(Key(DecodedName(name, inputs[i].relative.extension().string()))) != 0;
  };
  for (size_t i = 0; i < n; ++i) {
    std::string stem = inputs[i].relative.stem().string();
    // A fixed name comes with its four-character ".zab", which is cut here because the suffix is
    // added to every name at the end. It must therefore be at least four characters long.
    names[i] = isFixed(i)            ? fixed[i].substr(0, fixed[i].size() - 4)
               : decodesBack(i, stem) ? stem
                                      : inputs[i].relative.filename().string();
  }
  // Every name that more than one module would take, or that the folder
  // holds, moves to the next, longer form.
  auto widen = [&](auto longer) {
    // Uses are counted before any name changes, so all modules in a clash move together, not just
    // the later ones. Fixed names are counted too but stay put, which makes the others give way.
    std::map<std::string, size_t> uses;
    for (const std::string& name : names) ++uses[Key(name)];
    for (size_t i = 0; i < n; ++i)
      if (!isFixed(i) && (uses[Key(names[i])] > 1 || inFolder(i, names[i]))) names[i] = longer(i);
  };
  widen([&](size_t i) { return inputs[i].relative.filename().string(); });
  widen([&](size_t i) {
    std::string flat;
    // Joining can itself produce a clash: "a_b/c.it" and "a/b/c.it" both become "a_b_c.it". The
    // numbering below settles those.
    for (const fs::path& part : inputs[i].relative) flat += (flat.empty() ? "" : "_") + part.string();
    return flat;
  });
  // `taken` starts with every current name, including those of modules not reached yet, so a
  // numbered candidate cannot steal a name that a later module is going to keep. `seen` holds the
  // names already given out.
  std::set<std::string> taken;
  for (const std::string& name : names) taken.insert(Key(name));
  std::set<std::string> seen;
  // Fixed names are entered first, so a module that comes earlier in the list but shares one is
  // numbered instead of claiming it.
  for (size_t i = 0; i < n; ++i)
    if (isFixed(i)) seen.insert(Key(names[i]));
  for (size_t i = 0; i < n; ++i) {
    if (isFixed(i)) continue;
    if (!inFolder(i, names[i]) && seen.insert(Key(names[i])).second) continue;  // the first keeps the name
    for (uint32_t k = 2;; ++k) {
      std::string candidate = names[i] + "~" + std::to_string(k);
      if (!inFolder(i, candidate) && taken.insert(Key(candidate)).second) {
        names[i] = candidate;
        seen.insert(Key(candidate));
        break;
      }
    }
  }
  for (std::string& name : names) name += ".zab";
  return names;
}

// Expects outputs[i] to be the output of inputs[i]. Reports the first output that repeats an
// earlier one, with both sources, and leaves `found` alone when there is none. Paths are compared
// as spelled, so they should be normalised, as OutputPath does.
bool FindCollision(std::span<const InputFile> inputs, std::span<const fs::path> outputs, Collision& found) {
  std::map<fs::path, size_t> seen;
  for (size_t i = 0; i < outputs.size() && i < inputs.size(); ++i) {
    auto [it, added] = seen.emplace(outputs[i], i);
    if (!added) {
      found = {inputs[it->second].source, inputs[i].source, outputs[i]};
      return true;
    }
  }
  return false;
}

std::vector<fs::path> ExistingPaths(std::span<const fs::path> paths) {
  std::vector<fs::path> existing;
  for (const fs::path& path : paths) {
    struct stat info {};
    // lstat looks at the name itself, so a link whose target is gone still counts as existing; the
    // name is occupied all the same.
    if (::lstat(path.c_str(), &info) == 0) existing.push_back(path);
  }
  return existing;
}

namespace {

// Standard input, read once.
struct StandardInput {
  bool read = false;
  std::vector<uint8_t> bytes;
  std::string error;
};

// The stream cannot be rewound, so TypedName and the later readers all work from this one static
// copy. Bytes that came before a failure stay in `bytes`; an empty `error` is what marks the input
// as complete.
const StandardInput& ReadStandardInput() {
  static StandardInput input;
  if (input.read) return input;
  // Set before anything can fail, so that a failure is remembered and reported again, and no later
  // call reads from the stream a second time.
  input.read = true;
  if (::isatty(STDIN_FILENO) == 1) {
    input.error = "standard input is a terminal; redirect a file into it (zab info - < song.it)";
    return input;
  }
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return input.error = "cannot read standard input: " + ErrnoText(), input;
    if (n == 0) break;
    // Compared by subtraction: the bytes held never exceed the limit, so the difference cannot
    // wrap, and the chunk is refused before it is stored.
    if (static_cast<uint64_t>(n) > kMaxFileBytes - input.bytes.size())
      return input.error = "standard input holds more than 4 GiB", input;
    input.bytes.insert(input.bytes.end(), chunk, chunk + n);
  }
  return input;
}

bool Matches(std::span<const uint8_t> bytes, size_t at, std::string_view magic) {
  // The length is checked first, so input too short to hold the magic is simply no match and no
  // iterator is moved past the end.
  return bytes.size() >= at + magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

// Lends standard input a name with an extension, because the format is chosen by extension
// elsewhere. Content that is not recognised leaves the path as it was. A failed read is not
// reported here but by the function that later asks for the bytes.
std::string TypedName(const std::string& path) {
  if (!IsStandardInput(path)) return path;
  const std::vector<uint8_t>& b = ReadStandardInput().bytes;
  if (Matches(b, 0, "IMPM")) return "-.it";
  if (Matches(b, 0, "Extended Module: ")) return "-.xm";
  if (Matches(b, 44, "SCRM")) return "-.s3m";
  constexpr size_t kModSignature = 1080;
  for (std::string_view tag : {"M.K.", "M!K!", "M&K!", "FLT4", "FLT8", "4CHN", "6CHN", "8CHN", "OKTA", "CD81"})
    if (Matches(b, kModSignature, tag)) return "-.mod";
  if (b.size() >= kModSignature + 4 && b[kModSignature + 2] == 'C' &&
      ((b[kModSignature + 3] == 'H' && b[kModSignature] >= '1' && b[kModSignature] <= '9') ||
       (b[kModSignature + 3] == 'N' && b[kModSignature + 1] == 'H')))
    return "-.mod";  // xxCH, xCHN
  return path;
}

namespace {

// Reads a regular file whole into the bytes `room` gives for its size, and
// says how many came; a file that shrinks while it is read fails.
template <typename Room>
bool ReadWhole(const fs::path& path, Room room, size_t& done, std::string& error) {
  if (IsStandardInput(path)) {
    const StandardInput& input = ReadStandardInput();
    if (!input.error.empty()) return error = input.error, false;
    done = input.bytes.size();
    // `room` is called once, after the size is known and before any byte is stored. It is not
    // called when the input cannot be opened, which the callers track with `sized`.
    std::copy(input.bytes.begin(), input.bytes.end(), room(done));
    return true;
  }
  uint64_t size = 0;
  int fd = OpenWithinFormats(path, size, error);
  if (fd < 0) return false;
  // Reads no more than the size seen at opening, so bytes added to the file meanwhile are left
  // out.
  bool ok = ReadUpTo(fd, room(static_cast<size_t>(size)), static_cast<size_t>(size), done, error);
  ::close(fd);
  if (ok && done != size) {
    error = "the file shrank while it was read";
    return false;
  }
  return ok;
}

}  // namespace

bool ReadWholeFile(const fs::path& path, std::vector<uint8_t>& bytes, std::string& error) {
  size_t done = 0;
  bool sized = false;
  auto room = [&](size_t size) {
    bytes.resize(size);
    sized = true;
    return bytes.data();
  };
  bool ok = ReadWhole(path, room, done, error);
  // If the open failed, `bytes` still holds what the caller had in it; after a failed read it
  // holds just the part that came.
  if (sized) bytes.resize(done);
  return ok;
}

uint8_t* ReadBuffer::Resize(size_t size) {
  // The block only grows, so one buffer can serve many files: after a file of 10 MiB, one of 3 MiB
  // reuses the same memory. Growing discards the old contents and invalidates pointers returned
  // earlier.
  if (size > room_) {
    data_.reset(new uint8_t[size]);  // left uninitialised: a read fills it
    room_ = size;
  }
  size_ = size;
  return data_.get();
}

bool ReadWholeFile(const fs::path& path, ReadBuffer& buffer, std::string& error) {
  size_t done = 0;
  bool sized = false;
  auto room = [&](size_t size) {
    sized = true;
    return buffer.Resize(size);
  };
  bool ok = ReadWhole(path, room, done, error);
  if (sized) buffer.Shrink(done);
  return ok;
}

namespace {

// At most `limit` bytes from the start of the file `fd` opened, which it closes.
bool ReadOpenedStart(int fd, uint64_t size, size_t limit, std::vector<uint8_t>& bytes, std::string& error) {
  // The minimum is taken in 64 bits before narrowing to size_t. A file shorter than `limit` is no
  // failure; `bytes` just ends up shorter.
  bytes.resize(static_cast<size_t>(std::min<uint64_t>(size, limit)));
  bool ok = ReadUpTo(fd, bytes, error);
  ::close(fd);
  return ok;
}

}  // namespace

bool ReadFileStart(const fs::path& path, size_t limit, std::vector<uint8_t>& bytes, std::string& error) {
  uint64_t size = 0;
  // Regular files go through OpenRegular here, without the 32-bit size limit that ReadFileHead
  // sets, since only the start is wanted.
  if (IsStandardInput(path)) return ReadFileHead(path, limit, bytes, size, error);
  int fd = OpenRegular(path, size, error);
  return fd >= 0 && ReadOpenedStart(fd, size, limit, bytes, error);
}

bool ReadFileHead(const fs::path& path, size_t limit, std::vector<uint8_t>& head, uint64_t& size,
                  std::string& error) {
  if (IsStandardInput(path)) {
    const StandardInput& input = ReadStandardInput();
    if (!input.error.empty()) return error = input.error, false;
    // `size` is the length of the whole input, while `head` gets at most `limit` bytes of it.
    size = input.bytes.size();
    head.assign(input.bytes.begin(), input.bytes.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(size, limit)));
    return true;
  }
  int fd = OpenWithinFormats(path, size, error);
  return fd >= 0 && ReadOpenedStart(fd, size, limit, head, error);
}

namespace {

// What a failed write of `target` says; libzab leaves the system's reason for
// ZAB_E_WRITE in errno, taken at once as `reason`.
std::string WriteError(int result, int reason, const fs::path& target) {
  if (result == ZAB_E_EXISTS) return target.string() + " exists already (-f replaces it)";
  if (result == ZAB_E_WRITE) return "cannot write " + target.string() + ": " + std::strerror(reason);
  return "cannot write " + target.string() + ": " + zab_result_message(result);
}

}  // namespace

bool WriteFileAtomically(const fs::path& target, std::span<const uint8_t> bytes, bool replace, std::string& error) {
  return WriteFileAtomically(target, bytes, replace, false, error);
}

bool WriteFileAtomically(const fs::path& target, std::span<const uint8_t> bytes, bool replace, bool sync,
                         std::string& error) {
  if (!MakeParent(target, error)) return false;
  int result = ZAB_OK;
  int reason = 0;
  {
    // The library's temporary file is gone when the call returns; an
    // interrupt waits until then.
    SignalShield shield;
    const int flags = (replace ? ZAB_WRITE_REPLACE : 0) | (sync ? ZAB_WRITE_SYNC : 0);
    result = zab_write_file(target.c_str(), bytes.data(), bytes.size(), flags);
    // Copied while still under the shield, because its destructor and the building of the message
    // could change errno. The value is used only when the result is ZAB_E_WRITE.
    reason = errno;
  }
  if (result == ZAB_OK) return true;
  error = WriteError(result, reason, target);
  return false;
}

// Drops a file that was prepared but not committed. After a commit or a move the handle is null,
// so the file is not released twice.
PreparedFile::~PreparedFile() { zab_file_discard(file_); }

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : target_(std::move(other.target_)), file_(std::exchange(other.file_, nullptr)) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  // Without this check, moving an object onto itself would discard the file it holds.
  if (this != &other) {
    zab_file_discard(file_);
    target_ = std::move(other.target_);
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

bool PreparedFile::Prepare(const fs::path& target, std::span<const uint8_t> bytes) {
  // Preparing again gives up the earlier file first. No folder is created here, unlike in
  // WriteFileAtomically, and failure returns false with no text; `target_` is kept for the message
  // Commit may have to give.
  zab_file_discard(std::exchange(file_, nullptr));
  target_ = target;
  // Nothing named is made, so an interrupt has nothing to wait for.
  return zab_file_prepare(target.c_str(), bytes.data(), bytes.size(), &file_) == ZAB_OK;
}

bool PreparedFile::Commit(bool replace, std::string& error) {
  int result = ZAB_OK;
  int reason = 0;
  {
    // Replacing, the file takes a temporary name for a moment.
    SignalShield shield;
    // The handle is given up whatever the result, so the destructor will not touch it again. After
    // a failed commit the object is empty, and another try needs a new Prepare.
    result = zab_file_commit(std::exchange(file_, nullptr), replace ? 1 : 0);
    reason = errno;
  }
  if (result == ZAB_OK) return true;
  error = WriteError(result, reason, target_);
  return false;
}

bool SyncFolder(const fs::path& folder, std::string& error) {
  // The parent path of a bare file name is empty and stands for the current folder, which open
  // needs spelled as ".".
  fs::path here = folder.empty() ? fs::path(".") : folder;
  int fd = ::open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  // The message is built before the descriptor is closed, since close could overwrite the errno of
  // the failed call.
  if (!ok) error = "cannot sync the folder " + here.string() + ": " + ErrnoText();
  if (fd >= 0) ::close(fd);
  return ok;
}

std::string HumanSize(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so larger sizes stay in GiB: 2 TiB gives "2048.0 GiB". Below 1024 the
  // exact count is printed, as in "1023 B", and 1536 gives "1.5 KiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace zabcli
