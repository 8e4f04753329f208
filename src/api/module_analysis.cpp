// The samples of a module as its handler lists them, and the titles and
// versions that module headers record.
#include "api/module_analysis.h"

#include <cstdio>

#include <cstring>

#include "convert/format_table.h"
#include "modules/it_format.h"
#include "modules/mod_format.h"
#include "modules/s3m_format.h"
#include "modules/xm_format.h"
#include "stream/byte_reader.h"

namespace zabcli {

namespace {

using zab::ByteReader;
using zab::SampleEncoding;

SampleEncoding S3mEncoding(std::span<const uint8_t> module) {
  ByteReader in(module);
  if (!in.Seek(zab::s3m::kSampleFormat)) return SampleEncoding::Unknown;
  uint16_t format = in.U16LE();
  if (!in.Ok()) return SampleEncoding::Unknown;
  return zab::s3m::EncodingOfSampleFormat(format);
}

// Bytes outside 0x20..0x7E become '?', so titles print and serialise safely.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) out += (c >= 0x20 && c <= 0x7E) ? c : '?';
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int EncodingCode(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::Signed: return ZAB_ENCODING_SIGNED;
    case SampleEncoding::Unsigned: return ZAB_ENCODING_UNSIGNED;
    case SampleEncoding::Delta: return ZAB_ENCODING_DELTA;
    case SampleEncoding::Unknown: break;
  }
  return ZAB_ENCODING_UNKNOWN;
}

zab_module_sample SampleInfo(const zab::SampleOffsetList::Entry& entry) {
  zab_module_sample info{};
  info.position = entry.position;
  info.length = entry.byteLength;
  info.frames = entry.frameCount;
  info.rate = entry.rate;
  info.bits = entry.bits;
  info.channels = entry.channels;
  info.encoding = EncodingCode(entry.encoding);
  static_assert(sizeof info.name > sizeof entry.name, "a listed name and its NUL fit");
  std::memcpy(info.name, entry.name.data(), entry.name.size());
  return info;
}

std::string HeaderText(std::span<const uint8_t> module, size_t offset, size_t width) {
  ByteReader in(module);
  if (!in.Seek(offset) || !in.CanRead(width)) return {};
  return Printable(in.Text(width));
}

uint16_t HeaderU16(std::span<const uint8_t> module, size_t offset) {
  ByteReader in(module);
  in.Seek(offset);
  return in.U16LE();
}

std::string Hex(uint16_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%02x", value >> 8, value & 0xFF);
  return text;
}

}  // namespace

const char* EncodingName(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::Signed: return "signed";
    case SampleEncoding::Unsigned: return "unsigned";
    case SampleEncoding::Delta: return "delta";
    case SampleEncoding::Unknown: break;
  }
  return "unknown";
}

bool ModuleSamples(std::span<const uint8_t> module, zab::ModuleType type, std::vector<zab_module_sample>& samples) {
  samples.clear();
  auto handler = zab::CreateHandler(type);
  if (!handler || !zab::IsModuleFormat(type)) return false;
  zab::SampleOffsetList list;
  if (handler->SampleOffsets(module, list) != 0) return false;
  for (const auto& entry : list.entries) samples.push_back(SampleInfo(entry));
  return true;
}

std::string ModuleTitle(std::span<const uint8_t> module, zab::ModuleType type) {
  switch (type) {
    case zab::kTypeIt: return HeaderText(module, zab::it::kSongName, zab::it::kSongNameBytes);
    case zab::kTypeXm: return HeaderText(module, zab::xm::kModuleName, zab::xm::kModuleNameBytes);
    case zab::kTypeS3m: return HeaderText(module, zab::s3m::kTitle, zab::s3m::kTitleBytes);
    case zab::kTypeMod: return HeaderText(module, zab::mod::kTitle, zab::mod::kTitleBytes);
    default: return {};
  }
}

std::string ModuleVersion(std::span<const uint8_t> module, zab::ModuleType type) {
  switch (type) {
    case zab::kTypeIt:
      return "made with " + Hex(HeaderU16(module, zab::it::kCreatedWith)) + ", compatible with " +
             Hex(HeaderU16(module, zab::it::kCompatibleWith));
    case zab::kTypeXm: return Hex(HeaderU16(module, zab::xm::kVersion));
    case zab::kTypeS3m: {
      char text[48];
      std::snprintf(text, sizeof text, "tracker 0x%04x, %s samples", HeaderU16(module, zab::s3m::kCreatedWith),
                    EncodingName(S3mEncoding(module)));
      return text;
    }
    case zab::kTypeMod: {
      std::string signature = HeaderText(module, zab::mod::kSignature, zab::mod::kSignatureFieldBytes);
      return signature.size() == 4 && signature.find('?') == std::string::npos ? "signature " + signature
                                                                                 : "no signature";
    }
    default: return {};
  }
}

}  // namespace zabcli
