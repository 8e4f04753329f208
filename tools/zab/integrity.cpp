// The checks of a tune against its pack, shared by zab decode and zab check.
#include "integrity.h"

#include "batch.h"
#include "convert/tune_converter.h"
#include "files.h"
#include "pack_file.h"
#include "packwriter/pack_writer.h"
#include "stream/byte_stream.h"

namespace zabcli {

namespace {

int32_t SumOf(const Password& password) { return password.given() ? zabtools::PasswordSum(password.text) : 0; }

}  // namespace

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

std::string PackPathOf(const std::string& tunePath, const std::string& packName) {
  size_t cut = tunePath.rfind('\\');
  if (cut == std::string::npos) cut = tunePath.rfind('/');
  if (cut == std::string::npos) return packName;
  return tunePath.substr(0, cut + 1) + packName;
}

const std::vector<uint8_t>* PackFiles::Get(const std::string& tunePath, const std::string& packName,
                                           std::string& error) {
  if (packName.empty()) {
    error = "the tune names no pack (tunes made through ZABConvertMOD do not), so only a container can supply "
            "its samples";
    return nullptr;
  }
  if (!IsPlainFileName(packName)) {
    error = "the tune names its pack \"" + EscapedBytes(packName) + "\", which is no file name beside it";
    return nullptr;
  }
  std::string path = PackPathOf(tunePath, packName);
  if (auto known = bytes_.find(path); known != bytes_.end()) return &known->second;
  if (auto failed = errors_.find(path); failed != errors_.end()) return error = failed->second, nullptr;
  std::vector<uint8_t> bytes;
  PackHeader header;
  if (!ReadWholeFile(path, bytes, error) || !ReadPackHeader(bytes, header, error)) {
    error = "its pack " + path + " cannot be read: " + error;
    errors_[path] = error;
    return nullptr;
  }
  return &(bytes_[path] = std::move(bytes));
}

std::string CheckTunePack(const TuneLayout& tune, std::span<const uint8_t> packBytes, const Password& password) {
  PackHeader header;
  std::string error;
  if (!ReadPackHeader(packBytes, header, error)) return "its pack: " + error;
  if (header.scrambled && !password.given())
    return "its pack is scrambled; give its password (--password-file or ZAB_PASSWORD)";
  return CheckPackEntries(packBytes, SumOf(password), EntriesNeeded(tune), tune.records);
}

bool RebuildsInMemory(std::span<const uint8_t> tune, std::span<const uint8_t> packBytes, const Password& password,
                      uint64_t& moduleBytes, std::string& error) {
  zab::TuneConverter converter;
  converter.SetKey(SumOf(password));
  auto pack = zab::ByteStream::OpenMemoryReader(packBytes.data(), static_cast<uint32_t>(packBytes.size()));
  converter.SetPackStream(pack.get());
  zab::OutputBuffer module;
  if (pack == nullptr || converter.LoadFromMemory(tune, zab::kTypeZab) != 0 || converter.BuildOutput(module, false) != 0) {
    error = "the library cannot rebuild the module from it";
    return false;
  }
  moduleBytes = module.data.size();
  return true;
}

}  // namespace zabcli
