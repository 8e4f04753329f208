// The spool's file and the entries it holds in memory.
#include "pack/entry_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "stream/descriptor_io.h"

namespace zab {

namespace {

// A file without a name in `folder`, else in the temporary folder (TMPDIR,
// else /tmp): O_TMPFILE, or, where the file system cannot make one,
// tmpfile()'s in /tmp, which is unlinked as soon as it is made. TMPDIR is
// tried before /tmp since /tmp is often a tmpfs, which would hold the PCM in
// memory after all.
int OpenUnnamed(const std::string& folder) {
  std::error_code ec;
  const std::string temporary = std::filesystem::temp_directory_path(ec).string();
  for (const std::string& place : {folder, ec ? std::string() : temporary}) {
    if (place.empty()) continue;
    const int fd = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
  }
  std::FILE* spare = std::tmpfile();
  if (spare == nullptr) return -1;
  const int fd = ::fcntl(::fileno(spare), F_DUPFD_CLOEXEC, 0);
  std::fclose(spare);
  return fd;
}

// Entries are written to the file a batch at a time, in one call, once this
// many bytes wait (or fewer when the spool holds less), rather than one call
// each: the calls, not the bytes, cost the encoding thread most.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

}  // namespace

std::unique_ptr<EntrySpool> EntrySpool::Open(const std::string& folder, uint64_t heldCeiling) {
  const int fd = OpenUnnamed(folder);
  if (fd < 0) return nullptr;
  return std::unique_ptr<EntrySpool>(new EntrySpool(fd, heldCeiling));
}

EntrySpool::~EntrySpool() { ::close(fd_); }

std::optional<uint64_t> EntrySpool::Add(uint32_t index, std::span<const uint8_t> pcm) {
  if (full_) return std::nullopt;
  const uint64_t offset = end_;
  end_ += pcm.size();
  // Held until it is written, and read next anyway, when the index files it.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(pcm.begin(), pcm.end());
  Hold(index, bytes, true);
  pending_.push_back({index, std::move(bytes)});
  pendingBytes_ += pcm.size();
  if (pendingBytes_ >= std::min(kBatchBytes, heldCeiling_)) Flush();
  return offset;
}

void EntrySpool::Flush() {
  if (pending_.empty()) return;
  std::vector<std::span<const uint8_t>> stretches;
  stretches.reserve(pending_.size());
  for (const Pending& p : pending_) stretches.emplace_back(*p.bytes);
  const bool written = WriteStretches(fd_, stretches, flushed_) == 0;
  if (written) {
    flushed_ += pendingBytes_;
    for (const Pending& p : pending_) {
      auto at = held_.find(p.index);
      if (at != held_.end()) at->second.pinned = false;
    }
  } else {
    // These stay held for good, and nothing more is added.
    full_ = true;
    unwritten_ += pendingBytes_;
  }
  pending_.clear();
  pendingBytes_ = 0;
  Trim();
}

EntrySpool::Bytes EntrySpool::Read(uint32_t index, uint64_t offset, uint32_t length) {
  auto at = held_.find(index);
  if (at != held_.end()) {
    recent_.splice(recent_.begin(), recent_, at->second.recent);
    return at->second.bytes;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(length);
  if (int error = ReadAllAt(fd_, offset, *bytes); error != 0) {
    if (error_ == 0) error_ = error;
    std::fill(bytes->begin(), bytes->end(), 0);
  }
  Bytes read = std::move(bytes);
  Hold(index, read);
  return read;
}

int EntrySpool::ReadStretch(uint64_t offset, std::span<uint8_t> out) const { return ReadAllAt(fd_, offset, out); }

void EntrySpool::Forget() {
  // What waits to be written is of the entries replaced too; the file
  // keeps a gap where it would have gone.
  pending_.clear();
  pendingBytes_ = 0;
  flushed_ = end_;
  held_.clear();
  recent_.clear();
  heldBytes_ = 0;
  unwritten_ = 0;
}

void EntrySpool::Hold(uint32_t index, Bytes bytes, bool pinned) {
  if (!pinned && bytes->size() > heldCeiling_) return;
  recent_.push_front(index);
  heldBytes_ += bytes->size();
  held_.insert_or_assign(index, HeldEntry{std::move(bytes), recent_.begin(), pinned});
  Trim();
}

// Drops the least recently read entries past the ceiling, those the file
// lacks excepted.
void EntrySpool::Trim() {
  for (auto at = recent_.end(); heldBytes_ > heldCeiling_ && at != recent_.begin();) {
    --at;
    auto entry = held_.find(*at);
    if (entry->second.pinned) continue;
    heldBytes_ -= entry->second.bytes->size();
    held_.erase(entry);
    at = recent_.erase(at);
  }
}

}  // namespace zab
