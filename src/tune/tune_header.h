// The one reader of a tune's header and of the records after its packed
// image, shared by the tune reader and libzab's queries. Fields are read in
// file order at the offsets tune_format.h gives for the tune's version; the
// counts are checked against the bytes before anything is allocated for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handler/format_handler.h"
#include "handler/module_image.h"
#include "stream/byte_reader.h"
#include "tune/tune_format.h"

namespace zab {

struct TuneHeader {
  uint8_t major = 0;
  uint8_t minor = 0;
  std::string packName;
  std::string sourceExtension;       // as recorded (".XM"); empty before the field
  ModuleType sourceType = kTypeIt;   // tunes before the field were all Impulse Tracker modules
  uint32_t imageLength = 0;          // the module image without its samples
  uint32_t packedLength = 0;         // the LZO1X-packed image that follows the header
  uint32_t packedOffset = 0;         // where the packed image starts
};

// What follows the packed image.
struct TuneRecords {
  std::vector<uint32_t> extraEntries;
  int32_t sizeDelta = 0;
  std::vector<SampleReference> records;
};

enum class TuneFault {
  None,
  NotTune,          // no "ZAB1" magic, or shorter than it and the version
  Newer,            // a version newer than this library reads
  HeaderCutShort,
  ImageCutShort,    // the packed image is not all there
  ExtrasCutShort,   // the extra entry list is not all there
  RecordsCutShort,  // the sample records are not all there
};

// A pack name is a file name in the tune's own folder: anything that would
// reach another folder is refused. (An empty name names the folder itself,
// which no pack load opens.)
bool PackNameStaysBeside(std::string_view name);

// Reads the header from the reader's position (the tune's first byte) and
// leaves the reader at the packed image. `formats` names the source format.
TuneFault ReadTuneHeader(ByteReader& in, const FormatTable& formats, TuneHeader& header);

// Reads what follows the packed image, the reader standing just after it.
TuneFault ReadTuneRecords(ByteReader& in, const TuneHeader& header, TuneRecords& tail);

}  // namespace zab
