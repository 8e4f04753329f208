// The table of formats and their handlers.
#include "convert/format_table.h"

#include "modules/it_handler.h"
#include "modules/mod_handler.h"
#include "modules/s3m_handler.h"
#include "modules/xm_handler.h"
#include "tune/tune_handler.h"

namespace zab {
namespace {

// Ties each format number to its kind, extension, name and a function that makes its handler, in
// one constant table that the look-ups share. Handlers are made anew for each request and belong
// to the caller; the title and version look-ups make one just to read a header.
template <class Handler>
std::unique_ptr<FormatHandler> Make() {
  return std::make_unique<Handler>();
}

// Declared ahead because the rows need its address, while its body needs kTable, which is built
// from the rows.
std::unique_ptr<FormatHandler> MakeTuneHandler();

constexpr FormatRow kRows[] = {
    {kTypeIt, FormatKind::Module, ".IT", "Impulse Tracker Module", Make<ItHandler>},
    {kTypeXm, FormatKind::Module, ".XM", "Fast Tracker Module", Make<XmHandler>},
    {kTypeS3m, FormatKind::Module, ".S3M", "Scream Tracker Module", Make<S3mHandler>},
    {kTypeMod, FormatKind::Module, ".MOD", "MOD Module", Make<ModHandler>},
    {kTypeZab, FormatKind::Tune, ".ZAB", "Carnodel Sound Format", MakeTuneHandler},
    {kTypeZal, FormatKind::Tune, ".ZAL", "Carnodel Tune File", MakeTuneHandler},
};

constexpr FormatTable kTable(kRows);

std::unique_ptr<FormatHandler> MakeTuneHandler() { return std::make_unique<TuneHandler>(kTable); }

}  // namespace

const FormatTable& Formats() { return kTable; }

std::unique_ptr<FormatHandler> CreateHandler(uint32_t type) {
  // Only the low 8 bits count, so 256 + 4 reaches the same row as 4.
  return kTable.Create(static_cast<ModuleType>(static_cast<uint8_t>(type)));
}

std::string ModuleTitle(std::span<const uint8_t> module, ModuleType type) {
  auto handler = CreateHandler(type);
  // A tune type does get a handler, so the null check alone would let it through.
  if (!handler || !IsModuleFormat(type)) return {};
  return PrintableText(handler->HeaderTitle(module));
}

std::string ModuleVersion(std::span<const uint8_t> module, ModuleType type) {
  auto handler = CreateHandler(type);
  if (!handler || !IsModuleFormat(type)) return {};
  return handler->HeaderVersion(module);
}

}  // namespace zab
