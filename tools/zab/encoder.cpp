// Encoding modules into tunes on one libzab context, and writing the pack.
#include "encoder.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cleanup.h"
#include "files.h"
#include "ui.h"

namespace zabcli {

namespace {

// Wraps one library context through the life of a pack: the constructor starts it, Ready reports
// whether that worked, Encode adds modules one by one, and WritePackFile or PackBytes finishes it.
// Failures come back as false with a sentence for the user, so result codes and errno are turned
// into text here, close to the call that set them. A pack file under way is also listed for
// removal on interrupt, and the listing is kept in step with the file. Settings and figures of
// Vorbis coding are put into words and JSON for the commands. TuneSpool separately keeps finished
// tunes in a nameless file until they are wanted.
std::string ErrnoText() { return std::strerror(errno); }

// What libzab's answer means for the file being written; on ZAB_E_WRITE
// libzab leaves the system's reason in errno, taken as `reason` at once.
std::string WriteFailure(int result, int reason, const std::string& target) {
  switch (result) {
    case ZAB_E_EXISTS: return target + " exists already (-f replaces it)";
    case ZAB_E_CANCELLED: return "interrupted";
    case ZAB_E_WRITE: return "cannot write " + target + ": " + std::strerror(reason);
    // The appended pack's Vorbis entries are copied from its file as the new one is written.
    case ZAB_E_READ: return target + " changed while zab ran, or cannot be read again; it is left as it is";
    default: return zab_result_message(result);
  }
}

// Holds a reference, so the callback must outlive the write; WritePackFile keeps both on its stack
// or its caller's for the whole call.
struct PackProgress {
  const std::function<void()>& onEntry;
};

// Told before each entry, and once when all are written: stops the write as
// soon as an interrupt is waiting, so that the library removes its file.
int OnPackProgress(void* user, uint32_t done, uint32_t total) {
  // A nonzero return asks the library to stop.
  if (InterruptPending()) return 1;
  const PackProgress& progress = *static_cast<const PackProgress*>(user);
  // With three entries the callback runs at done 0, 1 and 2; the closing call with done equal to
  // total announces no entry.
  if (done < total && progress.onEntry) progress.onEntry();
  return 0;
}

}  // namespace

void ChooseVorbis(const std::optional<float>& quality, const std::optional<float>& minSnr, EncodeChoice& choice) {
  constexpr float kFloorStart = 0.3f;  // -q 3, which oggenc takes when given no quality
  // A floor alone turns Vorbis on, starting from kFloorStart. Given neither option, the quality in
  // `choice` is left as it was and the floor becomes 0, which means none.
  choice.vorbis = quality.has_value() || minSnr.has_value();
  if (choice.vorbis) choice.quality = quality.value_or(kFloorStart);
  choice.minSnr = minSnr.value_or(0.0f);
}

namespace {

// A quality on oggenc's scale, as -q takes it: 3, 2.5.
std::string OggencQuality(float quality) {
  char text[16];
  // The library's scale is a tenth of oggenc's. Rounding at the thousandth hides float error: 0.25
  // becomes 250 / 100, shown as 2.5, and 0.3 is shown as 3 because %g drops trailing zeros.
  std::snprintf(text, sizeof text, "%g", std::round(quality * 1000.0f) / 100.0f);
  return text;
}

std::string Db(double db) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dB", db);
  return text;
}


}  // namespace

std::string VorbisLine(const EncodeChoice& choice, const zab_vorbis_figures& f) {
  if (!choice.vorbis) return {};
  const uint32_t coded = f.coded_entries;
  std::string line = "Vorbis:    " + std::to_string(coded) + " new entries coded";
  // The qualities and ratios describe coded entries, so they are left out when there are none.
  if (coded > 0) {
    line += f.lowest_quality == f.highest_quality
                ? " at -q " + OggencQuality(f.lowest_quality)
                : " at -q " + OggencQuality(f.lowest_quality) + " to " + OggencQuality(f.highest_quality);
    line += ", signal-to-noise ratio worst " + Db(f.worst_snr_db) + ", median " + Db(f.median_snr_db);
  }
  if (choice.minSnr > 0) line += " (floor " + Db(choice.minSnr) + ")";
  // Two reasons for staying raw share one total. Two below the floor and one too large read "; 3
  // left raw (2 below the floor at -q 10, 1 saving less than a quarter)".
  const uint32_t raw = f.below_floor_entries + f.too_large_entries;
  if (raw > 0) {
    line += "; " + std::to_string(raw) + " left raw (";
    if (f.below_floor_entries > 0) line += std::to_string(f.below_floor_entries) + " below the floor at -q 10";
    if (f.below_floor_entries > 0 && f.too_large_entries > 0) line += ", ";
    if (f.too_large_entries > 0) line += std::to_string(f.too_large_entries) + " saving less than a quarter";
    line += ")";
  }
  return line;
}

namespace {

// Qualities to the hundredth they are chosen in (0.3, not 0.30000001).
double Hundredths(float quality) { return std::round(static_cast<double>(quality) * 100.0) / 100.0; }

}  // namespace

nlohmann::json VorbisJson(const EncodeChoice& choice, const zab_vorbis_figures& f) {
  nlohmann::json v = {{"coded_entries", f.coded_entries},
                      {"start_quality", Hundredths(choice.quality)},
                      {"min_snr_db", choice.minSnr > 0 ? nlohmann::json(choice.minSnr) : nlohmann::json(nullptr)},
                      {"below_floor_entries", f.below_floor_entries},
                      {"too_large_entries", f.too_large_entries}};
  // Without a coded entry these four become null, so a reader cannot mistake a zero for a
  // measurement. The keys are present either way.
  const bool any = f.coded_entries > 0;
  v["lowest_quality"] = any ? nlohmann::json(Hundredths(f.lowest_quality)) : nlohmann::json(nullptr);
  v["highest_quality"] = any ? nlohmann::json(Hundredths(f.highest_quality)) : nlohmann::json(nullptr);
  v["worst_snr_db"] = any ? nlohmann::json(f.worst_snr_db) : nlohmann::json(nullptr);
  v["median_snr_db"] = any ? nlohmann::json(f.median_snr_db) : nlohmann::json(nullptr);
  return v;
}

// `error` is written only when ZAB_FORMAT_UNKNOWN is returned. The extension is lowered first, so
// ".ZAB" is recognised as a tune too.
int ModuleFormatOf(const std::string& name, std::string& error) {
  std::string extension = LowerCase(fs::path(name).extension().string());
  if (extension == ".zab" || extension == ".zal") {
    // Only modules become tunes; a tune would be read as no module at all.
    error = "this is a tune already; only modules (.it .xm .s3m .mod) are encoded";
    return ZAB_FORMAT_UNKNOWN;
  }
  int format = zab_format_from_name(TypedName(name).c_str());
  if (format == ZAB_FORMAT_UNKNOWN)
    error = IsStandardInput(name) ? "standard input holds no module the tool can tell (.it .xm .s3m .mod)"
                                  : "the extension names no module format (.it .xm .s3m .mod)";
  return format;
}

// A constructor has no result to return, so the outcome is kept in begun_ for Ready. It starts as
// ZAB_E_NO_MEMORY, which is what Ready then reports if no context could be made. Call Ready before
// anything else.
Encoder::Encoder(const std::string& password, const std::string& packName, const EncodeChoice& choice)
    : context_(zab_context_new()), begun_(ZAB_E_NO_MEMORY) {
  if (context_ == nullptr) return;
  zab_encode_options options = ZAB_ENCODE_OPTIONS_INIT;
  options.vorbis = choice.vorbis ? 1 : 0;
  options.vorbis_quality = choice.quality;
  // The floor has no meaning without Vorbis and is passed as 0 then.
  options.min_snr = choice.vorbis ? choice.minSnr : 0.0f;
  options.lzo = choice.lzo ? 1 : 0;
  options.lzo_level = choice.fast ? ZAB_LZO_FAST : ZAB_LZO_BEST;
  begun_ = zab_set_password(context_, password.c_str());
  // Skipped after a password failure, so begun_ keeps the first error.
  if (begun_ == ZAB_OK) begun_ = zab_pack_begin(context_, packName.c_str(), &options);
}

bool Encoder::SpoolPack(const fs::path& folder, std::string& error) {
  const std::string here = folder.empty() ? std::string(".") : folder.string();
  int result = zab_pack_spool(context_, here.c_str());
  // errno is read right after the call, before other work can overwrite it.
  const std::string reason = result == ZAB_E_WRITE ? ErrnoText() : std::string(zab_result_message(result));
  // Remembered for Encode, whose message names this folder when samples cannot be read back.
  spoolFolder_ = here;
  if (result != ZAB_OK) error = "cannot make a file for the pack's samples in " + here + ": " + reason;
  return result == ZAB_OK;
}

Encoder::~Encoder() {
  // The file goes before its listing does: in the opposite order, an interrupt in between would
  // find a file that nothing lists for removal.
  zab_context_free(context_);  // removes a pack file that was started and not written
  ForgetPackFile();
}

// Clearing the name makes a second call harmless, as when the destructor follows WritePackFile.
void Encoder::ForgetPackFile() {
  if (!startedFile_.empty()) ForgetTemp(startedFile_);
  startedFile_.clear();
}

// Starting early is optional, so this reports no error: on any failure startedFile_ stays empty
// and the pack is still written by WritePackFile.
void Encoder::StartPackFile(const std::string& target) {
  std::vector<char> temporary(PATH_MAX);
  // The file and its listing come into being together, before any interrupt is handled.
  SignalShield shield;
  if (zab_pack_stream_begin(context_, target.c_str(), temporary.data(), temporary.size()) != ZAB_OK) return;
  // A file without a name leaves nothing however the run ends: none to list.
  if (temporary[0] == '\0') return;
  if (RegisterTemp(temporary.data()))
    startedFile_ = temporary.data();
  else
    zab_pack_stream_cancel(context_);  // an interrupt could not remove it: the pack is written at the end
}

bool Encoder::Ready(std::string& error) const {
  if (begun_ != ZAB_OK) error = std::string("cannot start the pack: ") + zab_result_message(begun_);
  return begun_ == ZAB_OK;
}

bool Encoder::LoadPack(const std::string& path, std::string& error) {
  // Cleared so that a nonzero value after ZAB_E_READ comes from this call; if it is still 0, the
  // message falls back to "cannot be read" instead of quoting an older, unrelated error.
  errno = 0;
  int result = zab_pack_append_file(context_, path.c_str());
  if (result == ZAB_E_READ) return error = path + ": " + (errno != 0 ? ErrnoText() : std::string("cannot be read")), false;
  if (result == ZAB_E_PASSWORD)
    return error = path + ": the pack is scrambled; give its password (--password-file or ZAB_PASSWORD)", false;
  if (result == ZAB_E_BAD_PACK) return error = path + ": the library cannot read this pack", false;
  if (result != ZAB_OK) return error = path + ": " + zab_result_message(result), false;
  return true;
}

std::string Encoder::CeilingText() const {
  zab_ceiling c{};
  // Asks the context about the refusal, so call this straight after the encode that returned
  // ZAB_E_CEILING.
  zab_encode_ceiling(context_, &c);
  // Entries are a plain count, the other ceilings are sizes. For 12 entries asked and 10 allowed
  // this is " by 2", and substr(1) drops the leading space inside the parentheses.
  const std::string over = " by " + (c.ceiling == ZAB_CEILING_ENTRIES ? std::to_string(c.asked - c.limit)
                                                                        : HumanSize(c.asked - c.limit));
  switch (c.ceiling) {
    case ZAB_CEILING_ENTRIES:
      return "not encoded: the pack would hold up to " + std::to_string(c.asked) + " entries, more than the " +
             std::to_string(c.limit) + " a pack may have (" + over.substr(1) +
             " too many); split the collection into several packs: encode its folders separately, each with its "
             "own -p PACK";
    case ZAB_CEILING_MODULE:
      return "not encoded: rebuilding its tune would take " + HumanSize(c.asked) + ", more than the " +
             HumanSize(c.limit) + " a tune may rebuild to (" + over.substr(1) + " over); no reader would decode it";
    case ZAB_CEILING_GROWTH:
      return "not encoded: the pack entries its tune names hold " + HumanSize(c.asked) + ", more than the " +
             HumanSize(c.limit) + " one tune may expand from LZO1X- or Vorbis-coded entries (" + over.substr(1) +
             " over); encode it into a pack of raw entries (--no-lzo, no -q/--vorbis)";
  }
  // Reached for a ceiling that the switch does not know, so that the user still gets a reason.
  return std::string("not encoded: ") + zab_result_message(ZAB_E_CEILING);
}

// The format comes from `name`, while `spelling` is what the library is given as the module's
// name. `tune` is replaced only on success; on failure it keeps its old contents and `error` says
// why.
bool Encoder::Encode(const std::string& name, std::span<const uint8_t> module, std::vector<uint8_t>& tune,
                     std::string& error, const std::string& spelling) {
  int format = ModuleFormatOf(name, error);
  if (format == ZAB_FORMAT_UNKNOWN) return false;
  void* made = nullptr;
  size_t size = 0;
  int result = zab_encode_named(context_, format, spelling.c_str(), module.data(), module.size(), &made, &size);
  if (result == ZAB_E_NOT_MODULE) return error = UnreadableModule(module, format), false;
  if (result == ZAB_E_CEILING) return error = CeilingText(), false;
  if (result == ZAB_E_WRITE)
    return error = "cannot read the pack's samples back from their file in " + spoolFolder_ + ": " + ErrnoText(), false;
  if (result != ZAB_OK) return error = std::string("the library could not build its tune: ") + zab_result_message(result), false;
  const uint8_t* bytes = static_cast<const uint8_t*>(made);
  // The caller gets its own copy, so the library's buffer can be freed at once.
  tune.assign(bytes, bytes + size);
  zab_free(made);
  return true;
}

bool Encoder::WritePackFile(const std::string& target, bool replace, const std::function<void()>& onEntry,
                            std::string& error) {
  PackProgress progress{onEntry};
  int result = ZAB_OK;
  {
    // Covers the write and the unlisting together, so an interrupt is not handled while the file
    // is already renamed but still listed. OnPackProgress notices a waiting interrupt and ends the
    // write early.
    SignalShield shield;
    result = zab_pack_write_stream(context_, target.c_str(), replace ? 1 : 0, OnPackProgress, &progress);
    // Saved before the message is built, as making strings may change errno.
    const int reason = errno;
    if (result != ZAB_OK) error = WriteFailure(result, reason, target);
    ForgetPackFile();  // renamed or removed by now
  }
  return result == ZAB_OK;
}

// Gives the finished pack as bytes, without a target file; `pack` is left alone on failure.
bool Encoder::PackBytes(std::vector<uint8_t>& pack, std::string& error) {
  void* bytes = nullptr;
  size_t size = 0;
  int result = zab_pack_write_memory(context_, &bytes, &size);
  if (result != ZAB_OK) return error = zab_result_message(result), false;
  const uint8_t* begin = static_cast<const uint8_t*>(bytes);
  pack.assign(begin, begin + size);
  zab_free(bytes);
  return true;
}

// Describes the pack last written, so call it after WritePackFile or PackBytes. The struct is
// zeroed first, and the library's answer is not checked.
zab_pack_figures Encoder::figures() const {
  zab_pack_figures figures{};
  zab_pack_last_figures(context_, &figures);
  return figures;
}

zab_vorbis_figures Encoder::vorbisFigures() const {
  zab_vorbis_figures figures{};
  zab_pack_last_vorbis_figures(context_, &figures);
  return figures;
}

TuneSpool::~TuneSpool() {
  if (fd_ >= 0) ::close(fd_);
}

bool TuneSpool::Open(const fs::path& folder, std::string& error) {
  // A file without a name, so that nothing is left whatever ends the run; a
  // file system that cannot make one in the folder gets one in the
  // temporary folder instead.
  fs::path here = folder.empty() ? fs::path(".") : folder;
  // O_TMPFILE opens an unnamed file in the folder; O_CLOEXEC keeps it from programs the process
  // may start.
  fd_ = ::open(here.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    if (std::FILE* spare = std::tmpfile()) {
      // The duplicate keeps the open file alive after fclose, which frees the FILE and its own
      // descriptor. TuneSpool then owns a plain descriptor, closed in its destructor.
      fd_ = ::fcntl(::fileno(spare), F_DUPFD_CLOEXEC, 0);
      std::fclose(spare);
    }
  }
  if (fd_ < 0) error = "cannot make a file for the tunes in " + here.string() + ": " + ErrnoText();
  return fd_ >= 0;
}

// Appends the tune and returns where it starts; the caller must keep that offset and the size, as
// the file holds no index.
bool TuneSpool::Add(std::span<const uint8_t> tune, uint64_t& offset, std::string& error) {
  offset = end_;
  size_t done = 0;
  while (done < tune.size()) {
    // pwrite may take less than asked. If 60 of 100 bytes are written, the next round writes the
    // other 40 at end_ + 60.
    ssize_t n = ::pwrite(fd_, tune.data() + done, tune.size() - done, static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot keep the tune until its pack is written: " + ErrnoText();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Moved only once the whole tune is in place, so a failed Add leaves end_ alone and the next
  // tune overwrites the partial one.
  end_ += tune.size();
  return true;
}

// Takes an offset and size from an earlier Add. pread leaves the file position alone, so tunes can
// be read in any order.
bool TuneSpool::Read(uint64_t offset, uint64_t size, std::vector<uint8_t>& tune, std::string& error) const {
  tune.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < tune.size()) {
    ssize_t n = ::pread(fd_, tune.data() + done, tune.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is the end of the file: the range reaches past what was stored. It counts as
    // failure, since going on would loop forever.
    if (n <= 0) {
      error = "cannot read the tune back from the file it was kept in";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zabcli
