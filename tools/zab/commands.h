// The zab commands: each takes its parsed options and returns the exit status
// (0 every file succeeded, 1 some failed, 2 the command cannot run as given).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zabcli {

struct EncodeOptions {
  std::string outputDir;  // empty: the pack's folder, else the current one
  std::string pack;
  bool append = false;
  std::optional<float> vorbis;  // quality
  std::optional<float> minSnr;  // dB: each entry coded at the lowest quality from vorbis's that keeps it
  bool lzo = false;    // --lzo: LZO1X-compress the entries (the default)
  bool noLzo = false;  // --no-lzo: store them as they are
  bool fast = false;   // LZO1X-1 instead of LZO1X-999
  std::string passwordFile;
  bool force = false;  // -f: replace existing tunes, and start an existing pack anew
  std::vector<std::string> inputs;
};

struct DecodeOptions {
  std::string outputDir = ".";
  std::string passwordFile;
  std::string container;            // --orn: inputs are unit IDs
  std::string pack;                 // -p: the pack of every tune (a tune from standard input has no folder)
  bool toStdout = false;            // -c: the one module goes to standard output
  bool force = false;               // -f: replace existing modules
  bool sync = false;                // --sync: each module on disk before its name
  std::vector<std::string> inputs;  // tunes (or folders), or IDs with --orn
};

struct VerifyOptions {
  std::optional<float> vorbis;
  std::optional<float> minSnr;
  bool lzo = false;    // as encode's
  bool noLzo = false;
  std::string passwordFile;
  std::vector<std::string> inputs;
};

struct CheckOptions {
  std::string passwordFile;
  std::string pack;  // as decode's
  std::vector<std::string> inputs;  // tunes or folders
};

struct InfoOptions {
  bool json = false;
  std::vector<std::string> files;
};

struct OrnCreateOptions {
  std::string output;
  std::string pack;
  std::vector<std::string> units;  // ID=FILE[:TYPE]
  bool force = false;              // -f: replace an existing container
  std::vector<std::string> tunes;
};

struct OrnListOptions {
  std::string container;
  bool json = false;
};

struct OrnExtractOptions {
  std::string container;
  std::string outputDir = ".";
  bool force = false;  // -f: replace existing files
  std::vector<std::string> ids;
};

struct MountOptions {
  std::string folder;
  std::string mountPoint;
  std::string passwordFile;
  std::string cache = "256M";  // the ceiling of the rebuilt modules kept
  bool foreground = false;     // -f: stay in the foreground, messages on stderr
  bool allowOther = false;     // --allow-other: other users may read the mount too
};

int RunEncode(const EncodeOptions& options);
int RunDecode(const DecodeOptions& options);
int RunVerify(const VerifyOptions& options);
int RunInfo(const InfoOptions& options);
int RunCheck(const CheckOptions& options);
int RunOrnCreate(const OrnCreateOptions& options);
int RunOrnList(const OrnListOptions& options);
int RunOrnExtract(const OrnExtractOptions& options);
// Runs until the mount ends; without FUSE in the build, says so (1).
int RunMount(const MountOptions& options);

}  // namespace zabcli
