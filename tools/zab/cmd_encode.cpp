// zab encode: every module becomes a tune, all their samples go into one
// pack, stored once, and the tunes are written beside the pack in one folder.
// The folder is locked for the whole run; tunes wait in files without a name
// (or, past the descriptors the process may hold, in a spool of the same
// kind) until the pack is on disk (synced, renamed, the folder synced), so no
// tune ever names entries its pack lacks, and an existing pack only ever
// grows (--append). The tunes are then named and the folder synced once.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "batch.h"
#include "checksums.h"
#include "cleanup.h"
#include "commands.h"
#include "encoder.h"
#include "module_query.h"
#include "files.h"
#include "folder_lock.h"
#include "password.h"
#include "integrity.h"
#include "reading.h"
#include "zab.h"

namespace zabcli {

namespace {

const std::initializer_list<std::string_view> kModuleExtensions = {".it", ".xm", ".s3m", ".mod"};
constexpr size_t kPackNameChars = 26;  // what a tune records of its pack's name

struct Job {
  InputFile input;
  fs::path output;
  PreparedFile prepared;    // the tune, waiting for its name beside its target
  uint64_t tuneOffset = 0;  // or in the spool, when not prepared
  uint64_t tuneBytes = 0;
  uint64_t moduleBytes = 0;
  bool encoded = false;
  bool unchanged = false;  // its module's tune is in the folder already, rebuilding these bytes
  std::string keepError;   // why the tune could not be kept, if it could not
};

struct PackTarget {
  fs::path folder;  // the pack's and every tune's
  fs::path path;
  std::string name;
};

// The pack and the tunes share one folder, since a tune finds its pack beside
// it: -o names it, or the folder of -p, or else the current one.
bool ChoosePackTarget(const EncodeOptions& o, PackTarget& target) {
  fs::path given(o.pack);
  target.name = given.filename().string();
  if (target.name.empty() || target.name == "." || target.name == "..") {
    PrintError("--pack " + o.pack + ": give the pack's file name, such as music.dul");
    return false;
  }
  if (target.name.size() > kPackNameChars) {
    PrintError("--pack " + o.pack + ": a tune records at most 26 characters of its pack's name, and \"" +
               target.name + "\" has " + std::to_string(target.name.size()));
    return false;
  }
  fs::path packFolder = given.parent_path();
  fs::path outFolder = o.outputDir.empty() ? packFolder : fs::path(o.outputDir);
  if (!o.outputDir.empty() && !packFolder.empty() &&
      fs::path(outFolder).lexically_normal() != packFolder.lexically_normal()) {
    std::error_code ec;
    if (!fs::equivalent(outFolder, packFolder, ec)) {
      PrintError("--pack " + o.pack + " is not in " + o.outputDir +
                 ": the tunes find their pack beside them, so give the pack's name alone (-p " + target.name + ")");
      return false;
    }
  }
  target.folder = outFolder.empty() ? fs::path(".") : outFolder.lexically_normal();
  target.path = (target.folder / target.name).lexically_normal();
  return true;
}

// A tune the folder holds already.
struct FolderTune {
  fs::path path;
  std::string module;  // the name it decodes to
  std::string title;
  std::string extension;  // the module's, as recorded, in lower case
  int64_t moduleBytes = 0;
  bool namesThePack = false;
  uint64_t bytes = 0;
};

// The names in the pack's folder, which new tunes do not take, and its tunes.
FolderNames ReadFolder(const PackTarget& pack, std::vector<FolderTune>& tunes) {
  FolderNames names;
  std::vector<uint8_t> bytes;
  std::error_code ec;
  for (fs::directory_iterator it(pack.folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.files.insert(LowerCase(it->path().filename().string()));
    if (!HasExtension(it->path(), {".zab", ".zal"})) continue;
    const std::string stem = it->path().stem().string();
    names.tunes.insert(LowerCase(stem));
    std::string error;
    TuneReport tune;
    if (!ReadWholeFile(it->path(), bytes, error) || !ReadTune(bytes, tune, error) || tune.info.extension[0] == '\0')
      continue;
    FolderTune found{it->path(),
                     DecodedName(stem, tune.layout.recorded_extension),
                     tune.info.title,
                     LowerCase(tune.layout.recorded_extension),
                     int64_t{tune.layout.image_length} - tune.layout.size_delta,
                     pack.name == tune.info.pack_name,
                     bytes.size()};
    names.modules.insert(LowerCase(found.module));
    tunes.push_back(std::move(found));
  }
  return names;
}

// What the folder's tunes make of an input.
struct OwnTune {
  const FolderTune* tune = nullptr;  // the tune of its module (see OwnTunes)
  bool identical = false;            // the tune rebuilds the module's very bytes
};

// A module is there already when a tune of this pack rebuilds its very
// bytes (its title, format and length tell which to try), under whatever
// name: running a batch again adds nothing. Otherwise the tune of its own
// module is the one that decodes to its name with the title it records (a
// second game's menu.mod has a title of its own): that one -f replaces,
// and without -f the module takes a name beside it, as any other module of
// that name does. Only a pack that stays as it is (--append) still
// rebuilds a tune so.
std::vector<OwnTune> OwnTunes(std::span<const InputFile> inputs, const std::vector<FolderTune>& tunes,
                              const PackTarget& pack, const Password& password, bool append) {
  std::vector<OwnTune> own(inputs.size());
  if (std::none_of(tunes.begin(), tunes.end(), [](const FolderTune& t) { return t.namesThePack; })) return own;
  std::map<std::string, size_t> named;
  for (const InputFile& input : inputs) ++named[LowerCase(input.relative.filename().string())];
  // The tunes of this pack by the name they decode to, and by what their
  // module's length and extension are: a module is read only when one of
  // them may be its own.
  std::set<std::string> moduleNames;
  std::set<std::pair<int64_t, std::string>> shapes;
  for (const FolderTune& t : tunes)
    if (t.namesThePack) moduleNames.insert(LowerCase(t.module)), shapes.insert({t.moduleBytes, t.extension});
  std::vector<uint8_t> module, rebuilt, tuneBytes;
  Library library(password);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string name = LowerCase(inputs[i].relative.filename().string());
    std::error_code ec;
    const uint64_t size = fs::file_size(inputs[i].source, ec);
    const bool sameShape =
        append && !ec && shapes.count({static_cast<int64_t>(size), LowerCase(inputs[i].source.extension().string())});
    if (!sameShape && (named[name] != 1 || moduleNames.count(name) == 0)) continue;
    std::string error;
    zab_module_info info{};
    int format = zab_format_from_name(inputs[i].source.c_str());
    if (!ReadWholeFile(inputs[i].source, module, error) ||
        zab_module_query(format, module.data(), module.size(), &info, nullptr, 0) != ZAB_OK)
      continue;
    const std::string extension = LowerCase(inputs[i].source.extension().string());
    for (const FolderTune& tune : tunes) {
      if (!append || library.context() == nullptr || !tune.namesThePack || tune.title != info.title ||
          tune.extension != extension || tune.moduleBytes != static_cast<int64_t>(module.size()))
        continue;
      if (ReadWholeFile(tune.path, tuneBytes, error) &&
          Rebuild(library, tuneBytes, PackPathOf(tune.path.string(), pack.name), rebuilt, error) &&
          rebuilt == module) {
        own[i] = {&tune, true};
        break;
      }
    }
    if (own[i].tune != nullptr || named[name] != 1) continue;  // two of the run called so: neither is its own
    auto tune = std::find_if(tunes.begin(), tunes.end(), [&](const FolderTune& t) {
      return t.namesThePack && LowerCase(t.module) == name && t.title == info.title;
    });
    if (tune != tunes.end()) own[i].tune = &*tune;
  }
  return own;
}

// How many tunes wait in files of their own, each holding a descriptor: as
// many as the descriptors allow, with room to spare; the rest wait in the
// spool.
size_t PreparedTunesAllowed() {
  constexpr rlim_t kSpare = 64;
  constexpr size_t kMost = 4096;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  return limit.rlim_cur <= 2 * kSpare ? 0 : std::min<size_t>(kMost, (limit.rlim_cur - kSpare) / 2);
}

// Keeps a tune until its pack is on disk: written into a file without a
// name beside its target while any may be, else in the spool.
bool KeepTune(Job& job, std::span<const uint8_t> tune, TuneSpool& spool, size_t& preparedAllowed,
              std::string& error) {
  if (preparedAllowed > 0) {
    if (job.prepared.Prepare(job.output, tune)) return --preparedAllowed, true;
    preparedAllowed = 0;  // the folder's file system makes none: the spool from here on
  }
  return spool.Add(tune, job.tuneOffset, error);
}

// Keeps the tunes on a thread of its own, so that writing one goes on while
// the next module is encoded: at most kWaiting tunes wait in memory for it.
// Only that thread touches the spool and the jobs' places until Finish.
class TuneKeeper {
 public:
  explicit TuneKeeper(TuneSpool& spool) : spool_(spool), allowed_(PreparedTunesAllowed()) {
    // The keeper gets the interrupts held back, so that they go to the
    // thread that handles them.
    SignalShield shield;
    try {
      thread_ = std::thread([this] { KeepAll(); });
    } catch (const std::system_error&) {
      // No thread to be had: Keep keeps each tune itself.
    }
  }
  ~TuneKeeper() { Finish(); }
  TuneKeeper(const TuneKeeper&) = delete;
  TuneKeeper& operator=(const TuneKeeper&) = delete;

  void Keep(Job& job, std::vector<uint8_t> tune) {
    if (!thread_.joinable()) return KeepOne(job, tune);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.size() < kWaiting; });
    waiting_.emplace_back(&job, std::move(tune));
    changed_.notify_all();
  }
  // Waits until every tune handed over is kept (or has its keepError).
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kWaiting = 4;

  void KeepOne(Job& job, std::span<const uint8_t> tune) {
    if (!KeepTune(job, tune, spool_, allowed_, job.keepError) && job.keepError.empty())
      job.keepError = "cannot keep the tune until its pack is written";
  }
  void KeepAll() {
    for (;;) {
      std::pair<Job*, std::vector<uint8_t>> next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      changed_.notify_all();
      KeepOne(*next.first, next.second);
    }
  }

  TuneSpool& spool_;
  size_t allowed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Job*, std::vector<uint8_t>>> waiting_;
  bool closed_ = false;
  std::thread thread_;
};

void EncodeAll(Encoder& encoder, std::vector<Job>& jobs, TuneSpool& spool, Batch& batch, ChecksumWriter& sums) {
  batch.Stage("reading and matching", jobs.size());
  // Kept from one module to the next, so that memory is not asked for and
  // faulted in again for each.
  ReadBuffer module;
  std::vector<uint8_t> tune;
  TuneKeeper keeper(spool);
  for (Job& job : jobs) {
    if (job.unchanged) continue;
    std::string name = job.input.source.string();
    batch.Begin(name);
    std::string error = OversizedModule(job.input.source, zab_format_from_name(TypedName(name).c_str()), false);
    // The module decodes under its own spelling of the extension (".mod" for song.mod).
    if (!error.empty() || !ReadWholeFile(job.input.source, module, error) ||
        !encoder.Encode(name, module.bytes(), tune, error, job.input.source.extension().string())) {
      batch.Failed(name, error);
      continue;
    }
    const std::span<const uint8_t> moduleBytes = module.bytes();
    sums.RecordTune(job.output.filename().string(), tune, moduleBytes);
    job.tuneBytes = tune.size();
    job.moduleBytes = moduleBytes.size();
    job.encoded = true;
    keeper.Keep(job, std::move(tune));
    tune.clear();
  }
  keeper.Finish();
  for (Job& job : jobs) {
    if (!job.encoded || job.keepError.empty()) continue;
    batch.Failed(job.input.source.string(), job.keepError);
    sums.ForgetTune(job.output.filename().string());
    job.encoded = false;
  }
}

void WriteTunes(std::vector<Job>& jobs, const PackTarget& pack, const TuneSpool& spool, bool force, Batch& batch) {
  std::vector<uint8_t> tune;
  batch.Stage("writing the tunes", static_cast<size_t>(std::count_if(jobs.begin(), jobs.end(),
                                                                     [](const Job& j) { return j.encoded; })));
  for (Job& job : jobs) {
    if (!job.encoded) continue;
    std::string name = job.input.source.string();
    batch.Begin(name);
    std::string error;
    bool written = job.prepared.prepared()
                       ? job.prepared.Commit(force, error)
                       : spool.Read(job.tuneOffset, job.tuneBytes, tune, error) &&
                             WriteFileAtomically(job.output, tune, force, error);
    if (!written) {
      batch.Failed(name, error);
      continue;
    }
    batch.Succeeded(name, job.moduleBytes, job.tuneBytes, {{"output", job.output.string()}});
  }
  std::string error;
  if (batch.succeededCount() > 0 && !SyncFolder(pack.folder, error)) PrintError(error);
}

bool CheckOutputs(const std::vector<Job>& jobs, const PackTarget& pack) {
  std::vector<InputFile> inputs;
  std::vector<fs::path> outputs;
  for (const Job& job : jobs) {
    if (job.unchanged) continue;  // written earlier; several modules may be the same
    if (LowerCase(job.output.filename().string()) == LowerCase(pack.name)) {
      PrintError(job.input.source.string() + " would be written over the pack " + pack.path.string());
      return false;
    }
    inputs.push_back(job.input);
    outputs.push_back(job.output);
  }
  Collision c;
  if (FindCollision(inputs, outputs, c)) {
    PrintError(c.first.string() + " and " + c.second.string() + " would both be written to " + c.output.string() +
               "; nothing was written");
    return false;
  }
  return true;
}

// True for a tune that names the pack `packName`.
bool NamesPack(std::span<const uint8_t> tune, const std::string& packName) {
  zab_tune_info info{};
  return zab_tune_query(tune.data(), tune.size(), &info, nullptr, 0) == ZAB_OK && packName == info.pack_name;
}

// The tunes beside the pack that name it and that this run does not write
// again: a pack started anew would give them other samples.
size_t OrphanedTunes(const std::vector<Job>& jobs, const PackTarget& pack) {
  std::set<fs::path> rewritten;
  for (const Job& job : jobs) rewritten.insert(job.output.filename());
  size_t orphans = 0;
  std::error_code ec;
  for (fs::directory_iterator it(pack.folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!HasExtension(it->path(), {".zab", ".zal"}) || rewritten.count(it->path().filename()) != 0) continue;
    std::vector<uint8_t> tune;
    std::string error;
    if (ReadWholeFile(it->path(), tune, error) && NamesPack(tune, pack.name)) ++orphans;
  }
  return orphans;
}

// Before a pack is started anew, the tunes it replaces go: should the run
// stop between the pack and a tune, a tune is missing, never one that names
// entries of the old pack and decodes into another module.
bool RemoveTunesOfTheOldPack(const std::vector<Job>& jobs, const PackTarget& pack, std::string& error) {
  for (const Job& job : jobs) {
    if (!job.encoded || ::unlink(job.output.c_str()) == 0 || errno == ENOENT) continue;
    error = "cannot remove " + job.output.string() + ": " + std::strerror(errno);
    return false;
  }
  return SyncFolder(pack.folder, error);
}

// Nothing that exists is replaced without -f; a pack that exists is grown
// only with --append, and started anew only with -f.
bool RefuseReplacing(const EncodeOptions& o, const std::vector<Job>& jobs, const PackTarget& pack) {
  std::error_code ec;
  bool packThere = fs::symlink_status(pack.path, ec).type() != fs::file_type::not_found && !ec;
  if (packThere && fs::is_directory(pack.path, ec)) {
    PrintError(pack.path.string() + " is a folder, not a pack; nothing was written (give the pack's file name, "
               "such as -p " + (pack.path / "music.dul").string() + ")");
    return true;
  }
  if (o.append && !packThere) {
    PrintError("--append: " + pack.path.string() + " does not exist");
    return true;
  }
  if (!o.append && packThere && !o.force) {
    // -f is offered only where starting anew loses no tune.
    PrintError(pack.path.string() +
               " exists already; nothing was written. Use --append to add to it (the tunes made with it keep "
               "working)" +
               (OrphanedTunes(jobs, pack) == 0 ? ", or -f to start it anew (no other tune beside it names it)" : ""));
    return true;
  }
  if (o.force && !o.append && packThere) {
    if (size_t orphans = OrphanedTunes(jobs, pack); orphans > 0) {
      PrintError(pack.path.string() + ": " + std::to_string(orphans) +
                 " tunes beside it name it and are not written again; a pack started anew would rebuild them "
                 "into other modules. Nothing was written: use --append, or move those tunes away first");
      return true;
    }
  }
  // Tunes whose pack has gone would name the entries of a new pack of its name.
  if (!o.append && !packThere) {
    if (size_t orphans = OrphanedTunes(jobs, pack); orphans > 0) {
      PrintError(pack.path.string() + " is not there, but " + std::to_string(orphans) + " tunes beside it name it " +
                 "and are not written again; a new pack of that name would rebuild them into other modules. " +
                 "Nothing was written: give the pack another name, or move those tunes away first");
      return true;
    }
  }
  if (o.force) return false;
  std::vector<fs::path> outputs;
  for (const Job& job : jobs)
    if (!job.unchanged) outputs.push_back(job.output);
  std::vector<fs::path> existing = ExistingPaths(outputs);
  RefuseExisting(existing);
  return !existing.empty();
}

// The Joined records of the tunes beside the pack that name it: they say
// which of its entries are Joined heads, whose signatures are those of whole
// samples. The tunes are read one at a time and only those records kept, so
// that a pack many tunes name costs little to check.
std::vector<zab_sample_record> JoinedRecordsBeside(const PackTarget& pack) {
  std::vector<zab_sample_record> joined;
  std::vector<uint8_t> bytes;
  std::vector<zab_sample_record> records;
  std::error_code ec;
  for (fs::directory_iterator it(pack.folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!HasExtension(it->path(), {".zab", ".zal"})) continue;
    std::string error;
    zab_tune_info info{};
    if (!ReadWholeFile(it->path(), bytes, error) || !NamesPack(bytes, pack.name) ||
        zab_tune_query(bytes.data(), bytes.size(), &info, nullptr, 0) != ZAB_OK)
      continue;
    records.resize(info.sample_count);
    if (zab_tune_query(bytes.data(), bytes.size(), &info, records.data(), records.size()) != ZAB_OK) continue;
    std::copy_if(records.begin(), records.end(), std::back_inserter(joined),
                 [](const zab_sample_record& r) { return r.transform == ZAB_TRANSFORM_JOINED; });
  }
  return joined;
}

// --append keeps every entry of the pack for good, so each is checked first:
// a damaged one (a broken LZO1X block reads as silence) or a pack scrambled
// with another password is refused rather than written again. The pack is
// read from its file a few entries at a time, never whole.
bool AppendedPackPasses(const Encoder& encoder, const PackTarget& pack, const Password& password,
                        std::string& error) {
  const std::vector<zab_sample_record> joined = JoinedRecordsBeside(pack);
  zab_pack_info info{};
  uint32_t entry = 0;
  errno = 0;
  int result =
      zab_check_pack_file_records(encoder.context(), pack.path.c_str(), joined.data(), joined.size(), &info, &entry);
  if (result == ZAB_E_READ) {
    const int reason = errno;
    std::error_code ec;
    error = pack.path.string() + ": " +
            (fs::is_directory(pack.path, ec) ? std::string("a folder, not a file")
             : reason != 0                   ? "cannot open: " + std::string(std::strerror(reason))
                                             : std::string("not a regular file"));
    return false;
  }
  if (result == ZAB_E_BAD_PACK || result == ZAB_E_TOO_LARGE || result == ZAB_E_NO_MEMORY)
    return error = pack.path.string() + ": " + zab_result_message(result), false;
  if (info.scrambled && !password.given()) {
    error = pack.path.string() + ": the pack is scrambled; give its password (--password-file or ZAB_PASSWORD)";
    return false;
  }
  if (!info.scrambled && password.given()) {
    error = pack.path.string() + ": the pack is not scrambled, so a password would give it entries of two kinds; "
            "append without one";
    return false;
  }
  std::string problem = result == ZAB_E_ENTRY ? "wrong password or damaged pack (entry " + std::to_string(entry) + ")"
                        : result == ZAB_OK    ? std::string()
                                              : std::string(zab_result_message(result));
  if (!problem.empty()) {
    error = pack.path.string() + ": " + problem + "; nothing was written";
    return false;
  }
  return true;
}

// --append keeps the pack's own way of storing its entries: an option that
// asks for another is refused, naming the pack's. Without either, new
// packs are LZO1X-compressed. False, with `error`, on such a refusal; a
// pack whose header does not read is left to the append's own checks.
bool PackSettings(const EncodeOptions& o, const PackTarget& pack, bool& lzo, std::string& error) {
  lzo = !o.noLzo;
  if (!o.append) return true;
  std::vector<uint8_t> head;
  uint64_t size = 0;
  zab_pack_info info{};
  std::string unread;
  constexpr size_t kHeaderBytes = 32;
  if (!ReadFileHead(pack.path, kHeaderBytes, head, size, unread) || !ReadPackHeader(head, info, unread)) return true;
  const std::string settings = std::string(info.compressed ? "LZO1X-compressed" : "stored uncompressed") + " and " +
                               (info.scrambled ? "scrambled" : "not scrambled");
  const char* contrary = info.compressed && o.noLzo ? "--no-lzo" : !info.compressed && o.lzo ? "--lzo" : nullptr;
  if (contrary != nullptr) {
    error = pack.path.string() + " is " + settings + ", and --append keeps a pack as it is: append without " +
            contrary + "; nothing was written";
    return false;
  }
  lzo = info.compressed != 0;
  return true;
}

std::string PackLine(const Encoder& encoder, const PackTarget& pack, const zab_pack_figures& figures,
                     uint32_t entriesBefore) {
  std::string line = "pack:      " + pack.path.string() + ", " + std::to_string(encoder.entryCount()) +
                     " entries (" + std::to_string(encoder.entryCount() - entriesBefore) + " new";
  if (figures.vorbis_entries > 0) line += ", " + std::to_string(figures.vorbis_entries) + " Vorbis-coded";
  if (figures.kept_vorbis_entries > 0)
    line += ", " + std::to_string(figures.kept_vorbis_entries) + " of them as the appended pack had them";
  if (figures.unpacked_entries > 0)
    line += ", " + std::to_string(figures.unpacked_entries) +
            " Vorbis entries of the appended pack now raw for samples that need it";
  return line + ")";
}

// Memory freed after one module is used again for the next instead of
// going back to the system and being faulted in anew: with the pack's
// writer threads running, each return to the system also costs every core
// the run is on a TLB flush. At LZO1X-999, one heap for every thread, so
// that what one thread freed serves the others: with a heap of its own, each
// of the eight compression threads would keep the most it ever held (the
// largest entries it compressed, and those waiting to be written), and the
// peak would be their sum, growing with how far the writer fell behind,
// instead of the most the threads hold at once. Those threads allocate a few
// large blocks an entry, and hardly ever wait for the heap; LZO1X-1's two
// allocate as fast as they compress, and waited for it a tenth longer.
void KeepFreedMemory(bool fast) {
  constexpr int kLargestHeapBlock = 64 << 20;
  constexpr int kKeptAtTheTop = 256 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  ::mallopt(M_TRIM_THRESHOLD, kKeptAtTheTop);
  if (!fast) ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int RunEncode(const EncodeOptions& o) {
  KeepFreedMemory(o.fast);
  PackTarget pack;
  if (!ChoosePackTarget(o, pack)) return kExitUsage;
  Password password;
  std::string error;
  if (!ReadPassword(o.passwordFile, password, error)) return PrintError(error), kExitUsage;
  if (password.given() && !PasswordScrambles(password)) {
    PrintError(KeyZeroRefusal(o.passwordFile));
    return kExitUsage;
  }

  std::vector<MissingInput> missing;
  std::vector<InputFile> inputs = CollectInputs(o.inputs, kModuleExtensions, missing);
  if (inputs.empty() && missing.empty())
    return PrintError("no modules (.it .xm .s3m .mod) among the inputs"), kExitSomeFailed;
  // The names the run would give on its own; what they refuse is refused
  // before the folder is made.
  const std::vector<std::string> ownNames = FlatTuneNames(inputs);
  {
    std::vector<Job> named(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) named[i].input = inputs[i], named[i].output = pack.folder / ownNames[i];
    if (!CheckOutputs(named, pack)) return kExitUsage;
  }

  // Everything from here on is done by one zab at a time per folder: the
  // tunes are named against what it holds.
  InstallInterruptHandlers();
  std::error_code ec;
  fs::create_directories(pack.folder, ec);
  FolderLock lock;
  if (!lock.Acquire(pack.folder, error)) return PrintError(error), kExitSomeFailed;
  std::vector<FolderTune> folderTunes;
  const FolderNames folder = ReadFolder(pack, folderTunes);
  const std::vector<OwnTune> own = OwnTunes(inputs, folderTunes, pack, password, o.append);
  std::vector<std::string> fixed(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (own[i].tune != nullptr && (own[i].identical || o.force)) fixed[i] = own[i].tune->path.filename().string();
    // -f also replaces what holds no music under the module's own name: a
    // file that is no tune (a folder stays).
    const fs::path there = pack.folder / ownNames[i];
    if (o.force && own[i].tune == nullptr && folder.files.count(LowerCase(ownNames[i])) != 0 &&
        !fs::is_directory(there, ec) &&
        std::none_of(folderTunes.begin(), folderTunes.end(), [&](const FolderTune& t) {
          return LowerCase(t.path.filename().string()) == LowerCase(ownNames[i]);
        }))
      fixed[i] = there.filename().string();
  }
  std::vector<std::string> names = FlatTuneNames(inputs, folder, fixed);
  std::vector<Job> jobs(inputs.size());
  std::vector<std::string> notes;
  for (size_t i = 0; i < inputs.size(); ++i) {
    jobs[i].input = std::move(inputs[i]);
    jobs[i].output = pack.folder / names[i];
    jobs[i].unchanged = own[i].identical;
    if (own[i].tune != nullptr && fixed[i].empty())
      notes.push_back(jobs[i].input.source.string() + ": " + own[i].tune->path.string() +
                      " holds another version of it, which stays; this one is " + jobs[i].output.string());
  }
  if (!CheckOutputs(jobs, pack)) return kExitUsage;
  if (RefuseReplacing(o, jobs, pack)) return kExitSomeFailed;

  EncodeChoice choice;
  ChooseVorbis(o.vorbis, o.minSnr, choice);
  if (!PackSettings(o, pack, choice.lzo, error)) return PrintError("--append: " + error), kExitUsage;
  choice.fast = o.fast;
  Encoder encoder(password.text, pack.name, choice);
  if (!encoder.Ready(error)) return PrintError(pack.path.string() + ": " + error), kExitSomeFailed;
  // The spool first, so that an appended pack's entries go to it as they load.
  TuneSpool spool;
  if (!spool.Open(pack.folder, error) || !encoder.SpoolPack(pack.folder, error))
    return PrintError(error), kExitSomeFailed;
  // The checksum file first: it sees any damage, and names the entry.
  ChecksumWriter sums;
  if (!sums.Begin(pack.path.string(), o.append, error))
    return PrintError((o.append ? "--append: " : "") + error), kExitSomeFailed;
  if (o.append && (!AppendedPackPasses(encoder, pack, password, error) || !encoder.LoadPack(pack.path.string(), error)))
    return PrintError("--append: " + error), kExitSomeFailed;
  uint32_t entriesBefore = encoder.entryCount();

  Batch batch("encoded", jobs.size() + missing.size());
  batch.SetLabels("modules", "tunes");
  for (const MissingInput& m : missing) batch.Failed(m.path, m.reason);
  for (const std::string& note : notes) batch.Line(note);
  for (size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].unchanged)
      batch.Succeeded(jobs[i].input.source.string(), fs::file_size(jobs[i].input.source, ec), own[i].tune->bytes,
                      {{"output", jobs[i].output.string()}, {"unchanged", true}});
  encoder.StartPackFile(pack.path.string());
  EncodeAll(encoder, jobs, spool, batch, sums);

  bool anyEncoded = std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.encoded; });
  std::error_code packEc;
  bool startsAnew = o.force && !o.append && fs::exists(pack.path, packEc);
  if (anyEncoded && startsAnew && !RemoveTunesOfTheOldPack(jobs, pack, error)) {
    PrintError(error + "; the pack was not written");
    anyEncoded = false;
    for (Job& job : jobs)
      if (job.encoded) batch.Failed(job.input.source.string(), "not written: the old pack's tunes stay as they were");
  }
  if (anyEncoded) {
    batch.Stage(choice.vorbis ? "writing the pack, coding entries as Vorbis" : "writing the pack",
                encoder.entryCount());
    // Replacing is safe under --append: the new pack holds every entry of the old at its index.
    // The checksum file goes with the pack, both before any tune.
    if (!sums.SetAside(error) ||
        !encoder.WritePackFile(pack.path.string(), o.append || o.force, [&batch] { batch.Begin(""); }, error) ||
        !SyncFolder(pack.folder, error)) {
      sums.Restore();
      PrintError("the pack " + pack.path.string() + " could not be written" + (error.empty() ? "" : ": " + error) +
                 "; no tune was written");
      for (Job& job : jobs)
        if (job.encoded) batch.Failed(job.input.source.string(), "not written, since its pack could not be");
    } else if (!sums.Write(error)) {
      PrintError(error + "; no tune was written");
      for (Job& job : jobs)
        if (job.encoded) batch.Failed(job.input.source.string(), "not written, since its checksum file could not be");
    } else {
      const zab_pack_figures figures = encoder.figures();
      WriteTunes(jobs, pack, spool, o.force, batch);
      batch.AddOut("pack", figures.bytes);
      batch.Line(PackLine(encoder, pack, figures, entriesBefore));
      if (choice.vorbis) batch.Line(VorbisLine(choice, encoder.vorbisFigures()));
      nlohmann::json packJson = {{"file", pack.path.string()}, {"entries", encoder.entryCount()},
                                 {"new_entries", encoder.entryCount() - entriesBefore},
                                 {"vorbis_entries", figures.vorbis_entries}, {"bytes", figures.bytes}};
      if (choice.vorbis) packJson["vorbis"] = VorbisJson(choice, encoder.vorbisFigures());
      batch.Note("pack", std::move(packJson));
    }
  }
  batch.PrintSummary(stdout);
  return batch.ExitStatus();
}

}  // namespace zabcli
