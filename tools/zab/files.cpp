// Input discovery, output naming and atomic writes for the zab tool.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

namespace zabcli {

namespace {

constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFu;  // every format's sizes are 32-bit

std::string ErrnoText() { return std::strerror(errno); }

bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// New files get the usual permissions (0666 less the umask), not mkstemp's 0600.
mode_t DefaultFileMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

bool MakeParent(const fs::path& target, std::string& error) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    error = "cannot create folder " + parent.string() + ": " + ec.message();
    return false;
  }
  return true;
}

int OpenTempBeside(const fs::path& target, std::string& temp, std::string& error) {
  if (!MakeParent(target, error)) return -1;
  temp = target.string() + ".zabtmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot create a file beside " + target.string() + ": " + ErrnoText();
    return -1;
  }
  ::fchmod(fd, DefaultFileMode());
  return fd;
}

}  // namespace

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool HasExtension(const fs::path& path, std::initializer_list<std::string_view> extensions) {
  std::string ext = LowerCase(path.extension().string());
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

std::vector<InputFile> CollectInputs(std::span<const std::string> arguments,
                                     std::initializer_list<std::string_view> extensions,
                                     std::vector<MissingInput>& missing) {
  std::vector<InputFile> inputs;
  for (const std::string& argument : arguments) {
    fs::path path(argument);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      std::vector<InputFile> found;
      fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || !HasExtension(it->path(), extensions)) continue;
        found.push_back({it->path(), it->path().lexically_relative(path)});
      }
      if (ec) missing.push_back({argument, "cannot search the folder: " + ec.message()});
      std::sort(found.begin(), found.end(),
                [](const InputFile& a, const InputFile& b) { return a.relative < b.relative; });
      inputs.insert(inputs.end(), found.begin(), found.end());
    } else if (fs::exists(path, ec)) {
      inputs.push_back({path, path.filename()});
    } else {
      missing.push_back({argument, "no such file or folder"});
    }
  }
  return inputs;
}

fs::path OutputPath(const fs::path& directory, const InputFile& input, std::string_view extension) {
  fs::path name = input.relative.stem();
  name += std::string(extension);
  return (directory / input.relative.parent_path() / name).lexically_normal();
}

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

bool ReadWholeFile(const fs::path& path, std::vector<uint8_t>& bytes, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open: " + ErrnoText();
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "not a regular file";
    ::close(fd);
    return false;
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxFileBytes) {
    error = "larger than 4 GiB";
    ::close(fd);
    return false;
  }
  bytes.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) {
    error = "read failed";
    return false;
  }
  return true;
}

bool WriteFileAtomically(const fs::path& target, std::span<const uint8_t> bytes, std::string& error) {
  std::string temp;
  int fd = OpenTempBeside(target, temp, error);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  if (!ok) error = "cannot write " + target.string() + ": " + ErrnoText();
  if (::close(fd) != 0 && ok) {
    error = "cannot write " + target.string() + ": " + ErrnoText();
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  return CommitTemp(temp, target, error);
}

fs::path ReserveTempBeside(const fs::path& target, std::string& error) {
  std::string temp;
  int fd = OpenTempBeside(target, temp, error);
  if (fd < 0) return {};
  ::close(fd);
  return temp;
}

bool CommitTemp(const fs::path& temp, const fs::path& target, std::string& error) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    error = "cannot rename into " + target.string() + ": " + ErrnoText();
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool LinkOrCopyAtomically(const fs::path& source, const fs::path& target, std::string& error) {
  std::error_code ec;
  if (fs::equivalent(source, target, ec)) return true;
  if (!MakeParent(target, error)) return false;
  fs::path temp = ReserveTempBeside(target, error);
  if (temp.empty()) return false;
  ::unlink(temp.c_str());
  if (::link(source.c_str(), temp.c_str()) == 0) return CommitTemp(temp, target, error);
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(source, bytes, error)) {
    error = source.string() + ": " + error;
    return false;
  }
  return WriteFileAtomically(target, bytes, error);
}

std::string HumanSize(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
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
