// LZO1X through liblzo2. Each compression gets its own work area (LZO1X-1's
// dictionary, or LZO1X-999's much larger one), so any number of converters
// can compress on different threads at once.
#include "lzo/lzo_block.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "format_limits.h"

namespace zab {
namespace {

// lzo_init only checks how liblzo2 was built; the answer never changes, so it
// is asked once (a function-local static is initialised once, thread-safely).
bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

// A literal run at the start of an LZO1X stream: one byte 17 + n for up to
// 238 bytes; n - 3 for up to 18; otherwise 0, a 0 for every further 255 and
// the rest. The stream ends with the end-of-stream match 0x11 0x00 0x00.
constexpr uint64_t kShortRun = 238;
constexpr uint64_t kMediumRun = 18;
constexpr uint8_t kEndMarker[] = {0x11, 0x00, 0x00};

// The output buffer of the fast level, kept by the thread between blocks;
// one past kKeptScratchBytes is given back after its block.
constexpr size_t kKeptScratchBytes = size_t{1} << 20;

std::vector<uint8_t>& FastScratch(size_t bytes) {
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < bytes) scratch.resize(bytes);
  return scratch;
}

void ReleaseFastScratch(std::vector<uint8_t>& scratch) {
  if (scratch.size() > kKeptScratchBytes) std::vector<uint8_t>().swap(scratch);
}

uint64_t RunHeaderLength(uint64_t n) {
  if (n == 0) return 0;
  if (n <= kShortRun) return 1;
  return 2 + (n - kMediumRun - 1) / 255;
}

}  // namespace

uint64_t LzoExpansionBound(uint32_t sourceLength) {
  return uint64_t{sourceLength} * kLzoMaxExpansionPerByte + kLzoMaxExpansionSlack;
}

LzoResult LzoCompress(const uint8_t* source, uint32_t sourceLength, LzoLevel level, std::vector<uint8_t>* result,
                      uint32_t* resultLength) {
  if (!LzoReady()) return kLzoInitFailed;
  static const uint8_t kEmpty = 0;
  if (source == nullptr) source = &kEmpty;
  // Neither compressor takes an output limit, so the buffer must hold the
  // worst case. LZO's own documented bound (n + n/16 + 64 + 3) is wider than
  // the n + n/64 + 19 that LZO1X-1 needs in practice; the buffer is shrunk
  // to the produced length afterwards, so only the transient size differs.
  const size_t bound = static_cast<size_t>(uint64_t{sourceLength} + sourceLength / 16 + 64 + 3);
  if (level == LzoLevel::Fast) {
    // The fast level compresses into a buffer the thread keeps, whose pages
    // are already there, and hands over only the produced bytes.
    // Left uninitialised: LZO1X-1 clears the dictionary it keeps there itself.
    // operator new[] aligns at least as strictly as the pointers LZO keeps in it.
    std::unique_ptr<unsigned char[]> workArea(new unsigned char[LZO1X_1_MEM_COMPRESS]);
    std::vector<uint8_t>& scratch = FastScratch(bound);
    lzo_uint produced = scratch.size();
    const bool compressed = lzo1x_1_compress(source, sourceLength, scratch.data(), &produced, workArea.get()) == LZO_E_OK;
    if (compressed && resultLength) *resultLength = static_cast<uint32_t>(produced);
    if (compressed && result) result->assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(produced));
    ReleaseFastScratch(scratch);
    return compressed ? kLzoOk : kLzoCompressFailed;
  }
  std::vector<uint8_t> out(bound);
  lzo_uint produced = out.size();
  int status = LZO_E_ERROR;
  {
    std::unique_ptr<unsigned char[]> dictionary(new unsigned char[LZO1X_999_MEM_COMPRESS]);
    status = lzo1x_999_compress(source, sourceLength, out.data(), &produced, dictionary.get());
    // On strictly periodic blocks LZO1X-1 can come out smaller; it costs a
    // hundredth of LZO1X-999's time, so the best level is the smaller of both.
    std::vector<uint8_t> fast(out.size());
    lzo_uint fastProduced = fast.size();
    static_assert(LZO1X_999_MEM_COMPRESS >= LZO1X_1_MEM_COMPRESS, "the dictionary serves as LZO1X-1's work area");
    if (status == LZO_E_OK &&
        lzo1x_1_compress(source, sourceLength, fast.data(), &fastProduced, dictionary.get()) == LZO_E_OK &&
        fastProduced < produced) {
      out = std::move(fast);
      produced = fastProduced;
    }
  }
  if (status != LZO_E_OK) return kLzoCompressFailed;
  out.resize(produced);
  if (resultLength) *resultLength = static_cast<uint32_t>(produced);
  if (result) *result = std::move(out);
  return kLzoOk;
}

LzoResult LzoExpand(const uint8_t* source, uint32_t sourceLength, uint32_t capacity, std::vector<uint8_t>* result,
                    uint32_t* resultLength) {
  if (!LzoReady()) return kLzoInitFailed;
  static const uint8_t kEmpty = 0;
  if (source == nullptr) source = &kEmpty;
  std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(capacity, LzoExpansionBound(sourceLength))));
  lzo_uint produced = out.size();
  // A zero-length output buffer still needs a valid pointer for LZO.
  uint8_t scratch = 0;
  uint8_t* target = out.empty() ? &scratch : out.data();
  if (lzo1x_decompress_safe(source, sourceLength, target, &produced, nullptr) != LZO_E_OK) return kLzoExpandFailed;
  out.resize(produced);
  if (resultLength) *resultLength = static_cast<uint32_t>(produced);
  if (result) *result = std::move(out);
  return kLzoOk;
}

LzoResult LzoExpandPrefix(const uint8_t* source, uint32_t sourceLength, uint32_t prefixLength,
                          std::vector<uint8_t>* result) {
  if (!LzoReady()) return kLzoInitFailed;
  static const uint8_t kEmpty = 0;
  if (source == nullptr) source = &kEmpty;
  std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(prefixLength, LzoExpansionBound(sourceLength))));
  lzo_uint produced = out.size();
  uint8_t scratch = 0;
  uint8_t* target = out.empty() ? &scratch : out.data();
  // Every way the safe decompressor stops (the end, an overrun of the
  // prefix, damage) leaves in `produced` the bytes it had written until then.
  lzo1x_decompress_safe(source, sourceLength, target, &produced, nullptr);
  out.resize(std::min<size_t>(produced, out.size()));
  if (result) *result = std::move(out);
  return kLzoOk;
}

namespace {

// The bytes a streamed expansion has made: the last kReach of them (as far
// back as an LZO1X match may reach) and the piece being filled, handed on
// whenever the piece is full.
class ExpandWindow {
 public:
  // M4 matches reach 0x4000 + 0x4000 + 0x3FFF bytes back at most.
  static constexpr size_t kReach = 0xBFFF;
  static constexpr size_t kPiece = size_t{1} << 20;

  ExpandWindow(uint64_t capacity, const LzoPieceTaker& take) : capacity_(capacity), take_(take) {
    bytes_.resize(kReach + kPiece);
  }

  uint64_t total() const { return base_ + at_; }

  // `count` bytes from `from`; false past the capacity or when `take` stops.
  bool Literals(const uint8_t* from, uint64_t count) {
    if (count > capacity_ - total()) return false;
    while (count > 0) {
      const size_t run = static_cast<size_t>(std::min<uint64_t>(count, bytes_.size() - at_));
      std::memcpy(bytes_.data() + at_, from, run);
      at_ += run;
      from += run;
      count -= run;
      if (at_ == bytes_.size() && !Slide()) return false;
    }
    return true;
  }

  // `count` bytes copied from `distance` bytes back; false when that lies
  // before the first byte, past the capacity, or `take` stops.
  bool Match(uint64_t distance, uint64_t count) {
    if (distance == 0 || distance > total() || count > capacity_ - total()) return false;
    while (count > 0) {
      // Bytes [at_ - distance, at_) repeat with the period `distance`, so
      // a copy of all that lies between the source and the end keeps it.
      const size_t room = bytes_.size() - at_;
      const size_t back = static_cast<size_t>(distance);
      size_t run = static_cast<size_t>(std::min<uint64_t>(count, room));
      size_t from = at_ - back;
      size_t done = 0;
      while (done < run) {
        const size_t step = std::min(run - done, at_ + done - from);
        std::memcpy(bytes_.data() + at_ + done, bytes_.data() + from, step);
        done += step;
      }
      at_ += run;
      count -= run;
      if (at_ == bytes_.size() && !Slide()) return false;
    }
    return true;
  }

  // Hands on what is left.
  bool Finish() { return Hand(); }

 private:
  bool Hand() {
    const size_t from = static_cast<size_t>(handed_ - base_);
    if (from == at_) return true;
    const bool taken = take_(std::span<const uint8_t>(bytes_.data() + from, at_ - from));
    handed_ = base_ + at_;
    return taken;
  }
  // The piece is full: it is handed on and the last kReach bytes kept.
  bool Slide() {
    if (!Hand()) return false;
    std::memmove(bytes_.data(), bytes_.data() + at_ - kReach, kReach);
    base_ += at_ - kReach;
    at_ = kReach;
    return true;
  }

  std::vector<uint8_t> bytes_;
  uint64_t capacity_;
  const LzoPieceTaker& take_;
  uint64_t base_ = 0;    // the place in the output of bytes_[0]
  size_t at_ = 0;        // bytes_ holds output [base_, base_ + at_)
  uint64_t handed_ = 0;  // output before this was handed on
};

}  // namespace

LzoResult LzoExpandStreamed(const uint8_t* source, uint32_t sourceLength, uint32_t capacity,
                            const LzoPieceTaker& take, uint64_t* produced) {
  if (!LzoReady()) return kLzoInitFailed;
  ExpandWindow out(std::min<uint64_t>(capacity, LzoExpansionBound(sourceLength)), take);
  const uint8_t* ip = source;
  const uint8_t* const end = source + sourceLength;
  auto left = [&] { return static_cast<uint64_t>(end - ip); };
  // A length of 0 in an instruction: a 0 byte for each further 255, then
  // `base` plus the next byte.
  auto longLength = [&](uint64_t& t, uint64_t base) {
    while (left() >= 1 && *ip == 0) {
      t += 255;
      ++ip;
    }
    if (left() < 1) return false;
    t += base + *ip++;
    return true;
  };
  auto literals = [&](uint64_t count) {
    if (left() < count || !out.Literals(ip, count)) return false;
    ip += count;
    return true;
  };
  // The instruction kinds, named by what the decoder does next.
  enum class Step { Instruction, AfterLiterals, Match, AfterMatch, TrailingLiterals };
  Step step = Step::Instruction;
  uint64_t t = 0;
  if (sourceLength > 0 && *ip > 17) {
    // A first literal run of t bytes; under 4, they trail no match.
    t = *ip++ - 17u;
    if (t < 4) {
      step = Step::TrailingLiterals;
    } else {
      if (!literals(t)) return kLzoExpandFailed;
      step = Step::AfterLiterals;
    }
  }
  for (;;) {
    switch (step) {
      case Step::Instruction:
        if (left() < 1) return kLzoExpandFailed;
        t = *ip++;
        if (t >= 16) {
          step = Step::Match;
          break;
        }
        if (t == 0 && !longLength(t, 15)) return kLzoExpandFailed;
        if (!literals(t + 3)) return kLzoExpandFailed;
        step = Step::AfterLiterals;
        break;
      case Step::AfterLiterals:
        if (left() < 1) return kLzoExpandFailed;
        t = *ip++;
        if (t >= 16) {
          step = Step::Match;
          break;
        }
        // Three bytes from past the reach of a short match.
        if (left() < 1) return kLzoExpandFailed;
        if (!out.Match(1 + 0x0800 + (t >> 2) + (uint64_t{*ip++} << 2), 3)) return kLzoExpandFailed;
        step = Step::AfterMatch;
        break;
      case Step::Match: {
        uint64_t distance = 0, count = 0;
        if (t >= 64) {
          if (left() < 1) return kLzoExpandFailed;
          distance = 1 + ((t >> 2) & 7) + (uint64_t{*ip++} << 3);
          count = (t >> 5) + 1;
        } else if (t >= 32) {
          t &= 31;
          if (t == 0 && !longLength(t, 31)) return kLzoExpandFailed;
          if (left() < 2) return kLzoExpandFailed;
          distance = 1 + (ip[0] >> 2) + (uint64_t{ip[1]} << 6);
          ip += 2;
          count = t + 2;
        } else if (t >= 16) {
          const uint64_t far = (t & 8) << 11;
          t &= 7;
          if (t == 0 && !longLength(t, 7)) return kLzoExpandFailed;
          if (left() < 2) return kLzoExpandFailed;
          distance = far + (ip[0] >> 2) + (uint64_t{ip[1]} << 6);
          ip += 2;
          // The end of the stream, which must be the end of the bytes.
          if (distance == 0) {
            if (ip != end || !out.Finish()) return kLzoExpandFailed;
            if (produced != nullptr) *produced = out.total();
            return kLzoOk;
          }
          distance += 0x4000;
          count = t + 2;
        } else {
          if (left() < 1) return kLzoExpandFailed;
          distance = 1 + (t >> 2) + (uint64_t{*ip++} << 2);
          count = 2;
        }
        if (!out.Match(distance, count)) return kLzoExpandFailed;
        step = Step::AfterMatch;
        break;
      }
      case Step::AfterMatch:
        // The low bits of the match's last-but-one byte: literals after it.
        t = ip[-2] & 3u;
        if (t == 0) {
          step = Step::Instruction;
          break;
        }
        step = Step::TrailingLiterals;
        break;
      case Step::TrailingLiterals:
        if (!literals(t)) return kLzoExpandFailed;
        if (left() < 1) return kLzoExpandFailed;
        t = *ip++;
        step = Step::Match;
        break;
    }
  }
}

uint64_t LzoStoredLength(uint64_t length) { return RunHeaderLength(length) + length + sizeof kEndMarker; }

std::vector<uint8_t> LzoStored(std::span<const uint8_t> bytes) {
  const uint64_t n = bytes.size();
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(LzoStoredLength(n)));
  if (n > kShortRun) {
    out.push_back(0);
    uint64_t rest = n - kMediumRun;
    for (; rest > 255; rest -= 255) out.push_back(0);
    out.push_back(static_cast<uint8_t>(rest));
  } else if (n > 0) {
    out.push_back(static_cast<uint8_t>(17 + n));
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), std::begin(kEndMarker), std::end(kEndMarker));
  return out;
}

}  // namespace zab
