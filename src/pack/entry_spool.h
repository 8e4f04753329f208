// EntrySpool: where a pack being built keeps its entries' PCM when it must
// not hold them all in memory. The PCM goes into a file without a name (so
// that nothing of it is left, whatever ends the process), and the entries
// read most recently stay in memory up to a small ceiling, so that matching,
// which reads the same few entries again and again, rarely reads the file.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zab {

class EntrySpool {
 public:
  // A spool in `folder`, or in the temporary folder when `folder` is empty
  // or its file system cannot make a file without a name; none when neither
  // can be made (errno tells why). Held entries are dropped past
  // `heldCeiling` bytes, the least recently read first; an entry longer than
  // that is never held.
  static std::unique_ptr<EntrySpool> Open(const std::string& folder, uint64_t heldCeiling);
  ~EntrySpool();
  EntrySpool(const EntrySpool&) = delete;
  EntrySpool& operator=(const EntrySpool&) = delete;

  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

  // Appends an entry's PCM; returns where it lies, or none when the file
  // takes no more (a full file system, a file size limit): the caller then
  // keeps that entry, and every later one, in memory, as without a spool.
  // Entries are written to the file in batches (see Flush) and stay held
  // until they are; those of a batch the file did not take stay held for
  // good.
  std::optional<uint64_t> Add(uint32_t index, std::span<const uint8_t> pcm);
  // Writes the entries added since the last batch, so that the file holds
  // every entry that ReadStretch may be asked for.
  void Flush();
  // The PCM of entry `index`, `length` bytes at `offset`. It is read from the
  // file unless it is among the entries held; a read that fails or comes
  // short marks the spool failed and gives `length` zeros, so that callers
  // stay within the bytes they were promised.
  Bytes Read(uint32_t index, uint64_t offset, uint32_t length);

  // Drops the entries held, whose indices name other entries from now on;
  // the file keeps its bytes.
  void Forget();

  // True for an entry held because the file lacks it (a batch it did not take).
  bool Unwritten(uint32_t index) const {
    auto at = held_.find(index);
    return at != held_.end() && at->second.pinned;
  }
  // The entry's PCM when it is held, without counting as a read; else none.
  Bytes Held(uint32_t index) const {
    auto at = held_.find(index);
    return at != held_.end() ? at->second.bytes : nullptr;
  }

  // Reads `out.size()` bytes at `offset`, past what is held and leaving it
  // as it is, so that another thread may read while this one adds and
  // reads (only what a Flush wrote): 0, or the errno of a read that failed
  // (EIO: the file ended first).
  int ReadStretch(uint64_t offset, std::span<uint8_t> out) const;

  // True once a read failed: what was made since cannot be trusted.
  // error() is the system's reason for the first failure.
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  // Bytes of PCM the file holds, and bytes of it held in memory.
  uint64_t size() const { return end_; }
  uint64_t heldBytes() const { return heldBytes_; }
  // Bytes of PCM held for good because the file did not take them.
  uint64_t unwrittenBytes() const { return unwritten_; }

  // For tests: the descriptor, to damage the file under the spool.
  int descriptor() const { return fd_; }

 private:
  EntrySpool(int fd, uint64_t heldCeiling) : fd_(fd), heldCeiling_(heldCeiling) {}
  void Hold(uint32_t index, Bytes bytes, bool pinned = false);

  struct HeldEntry {
    Bytes bytes;
    std::list<uint32_t>::iterator recent;
    bool pinned = false;  // not in the file (yet): never dropped
  };
  void Trim();
  // Entries added and not written yet, in file order.
  struct Pending {
    uint32_t index;
    Bytes bytes;
  };
  int fd_;
  uint64_t heldCeiling_;
  uint64_t end_ = 0;
  int error_ = 0;
  bool full_ = false;  // a write failed: nothing more is added
  uint64_t unwritten_ = 0;
  std::unordered_map<uint32_t, HeldEntry> held_;
  std::list<uint32_t> recent_;  // most recently read first
  uint64_t heldBytes_ = 0;
  std::vector<Pending> pending_;
  uint64_t pendingBytes_ = 0;
  uint64_t flushed_ = 0;  // the file's bytes up to here are written
};

}  // namespace zab
