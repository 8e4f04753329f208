// Where libzab writes the pack it built: a file or a buffer, whole or
// streamed entry by entry with the LZO1X work on threads. The one place
// that hands a pack plan to the pack writer, so the writer can change how it
// produces its bytes without the calls noticing. It answers in libzab's
// result codes (zab.h), which its callers hand out as they are.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "format_limits.h"
#include "lzo/lzo_block.h"
#include "encode/pack_plan.h"
#include "stream/output_file.h"
#include "zab.h"

namespace zab {

// The result a file's writing came to: ZAB_OK, ZAB_E_EXISTS or ZAB_E_WRITE
// (errno tells why).
inline int ResultOf(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::Done: return ZAB_OK;
    case FileOutcome::Exists: return ZAB_E_EXISTS;
    case FileOutcome::Failed: break;
  }
  return ZAB_E_WRITE;
}

struct PackWriteChoice {
  bool lzo = false;
  zab::LzoLevel level = zab::LzoLevel::Fast;
  int32_t passwordSum = 0;  // scrambles the pack when its key is not 0
};

// The pack file in memory; false when the writer produced nothing.
bool WritePackToMemory(const zab::PackPlan& plan, const PackWriteChoice& choice, std::vector<uint8_t>& out);
// The pack file at `path`, its length in `written`: the new file takes the
// name whatever held it (a link or a FIFO too), as every libzab writer that
// replaces does. ZAB_OK, ZAB_E_WRITE (the old file, if any, is still there)
// or ZAB_E_NO_MEMORY.
int WritePackToFile(const zab::PackPlan& plan, const PackWriteChoice& choice, const std::string& path,
                    uint64_t& written);

// What a streamed pack is made of: the cache holding every entry's PCM and
// what the plan needs to choose how each entry is stored.
struct PackWriteSource {
  const zab::SamplePack& pack;
  const zab::EntryUse& use;
  const zab::PackChoice& choice;
  const zab::AppendedPack& appended;
};

// Bytes in one malloc'd block that grows in place where it can (realloc),
// so that they can be handed to a caller who frees them with free().
class PackBuffer {
 public:
  PackBuffer() = default;
  ~PackBuffer() { std::free(data_); }
  PackBuffer(const PackBuffer&) = delete;
  PackBuffer& operator=(const PackBuffer&) = delete;

  // Room for `bytes` in all, asked for at once and only touched as it is
  // filled, so that the block need not move (and be copied) as it grows.
  // False when there is no memory for it; nothing is lost then.
  bool Reserve(size_t bytes);
  // False, with nothing changed, when there is no memory for them.
  bool Append(std::span<const uint8_t> bytes);
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // The block, cut to its bytes (at least one byte long), for the caller to free.
  void* Release();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The pack file in memory, as WritePackToMemory makes it from PlanPack's plan,
// each entry planned and serialised in turn from the cache's PCM straight
// into `out`: only the pack's bytes are held beside the cache, and one entry
// being made. `plan` gets the counts and each entry's attributes, not its
// PCM or stream. ZAB_OK, ZAB_E_READ (a kept Vorbis stream that no longer
// reads: plan.appendedUnread) or ZAB_E_NO_MEMORY.
int BuildPackInMemory(const PackWriteSource& source, const PackWriteChoice& choice, zab::PackPlan& plan,
                      PackBuffer& out);
// The same written to a file at `path` as WritePackToFile writes it.
int BuildPackFile(const PackWriteSource& source, const PackWriteChoice& choice, const std::string& path,
                  zab::PackPlan& plan, uint64_t& written);

// Called with the entries written so far and the entry count, before each
// entry and once when all are written; false stops the writing.
using PackProgress = std::function<bool(uint32_t done, uint32_t total)>;

// Streams the pack into a new file in the folder of `path` (a
// StreamedOutputFile: without a name where the file system allows): the
// header first, each entry planned and written in turn (the large ones
// compressed on worker threads, written in order), the count patched in at
// the end; then synced and given the name `path` (over whatever holds it only
// with `replace`). `plan` gets the counts, not the entries. ZAB_OK,
// ZAB_E_EXISTS, ZAB_E_WRITE, ZAB_E_CANCELLED, ZAB_E_READ (a kept Vorbis
// stream no longer reads from the appended pack's file: plan.appendedUnread)
// or ZAB_E_NO_MEMORY; on anything but ZAB_OK the new file is gone and `path`
// is as it was.
int StreamPackToFile(const PackWriteSource& source, const PackWriteChoice& choice, const std::string& path, bool replace,
                     const PackProgress& progress, zab::PackPlan& plan, uint64_t& written);

// How far a streamed pack's writer may fall behind the caller that feeds it,
// and how much PCM it serialises at once (see format_limits.h); tests give
// smaller ones.
struct PackStreamCeilings {
  uint32_t queuedEntries = zab::kMaxQueuedPackEntries;
  uint64_t queuedBytes = zab::kMaxQueuedPackBytes;
  uint64_t inFlightBytes = zab::kMaxPackBytesInFlight;
};

// The most a streamed pack's writer had to do at once: entries handed to it
// and not yet written, the bytes of PCM they stand for, and the bytes of PCM
// of those it was serialising.
struct PackStreamBacklog {
  uint32_t entries = 0;
  uint64_t bytes = 0;
  uint64_t inFlightBytes = 0;
};

// A pack file written while its tunes are still being encoded. Started, it
// holds the new file in its target's folder; each Feed hands the entries added since
// the last one to a thread of its own, which serialises them (the large ones
// on worker threads) and writes them in order, as long as an entry's stored
// form is settled when it is made: always, unless Vorbis coding is chosen or
// the appended pack has Vorbis entries, whose form depends on every tune.
// Finish writes what is left and puts the file in place; destroyed before
// that, it stops its threads and removes the file. The bytes are those
// StreamPackToFile writes. The writer is kept within its ceilings: a Feed or
// a Finish that would hand it more waits for it to write what it has.
class PackStreamer {
 public:
  PackStreamer();
  ~PackStreamer();
  PackStreamer(const PackStreamer&) = delete;
  PackStreamer& operator=(const PackStreamer&) = delete;

  // Creates the file for `path` and writes the header. ZAB_OK, ZAB_E_WRITE
  // or ZAB_E_NO_MEMORY (no thread to be had).
  int Start(const std::string& path, const PackWriteChoice& choice, const PackStreamCeilings& ceilings = {});
  const std::string& target() const;
  const PackWriteChoice& choice() const;
  // The file's temporary name; empty while it has none.
  const std::string& temporaryPath() const;
  // Hands over the entries added since the last call, when their stored form
  // is settled (otherwise Finish plans them all), waiting while the writer
  // has its fill; once the writer has failed, it hands over nothing more.
  void Feed(const PackWriteSource& source);
  // As StreamPackToFile, for what Start began.
  int Finish(const PackWriteSource& source, bool replace, const PackProgress& progress, zab::PackPlan& plan,
             uint64_t& written);
  // The most the writer had to do at once so far.
  PackStreamBacklog mostBehind() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zab
