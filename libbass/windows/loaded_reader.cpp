// LOADED_READER on Windows: none yet. What the shared readers leave goes to Media Foundation.
#include "libbass/decoders/format_reader.h"

namespace {

void *Open(InputFile *, const char *, SoundFileInfo *)
{
    return nullptr;
}

int64_t Read(void *, int16_t *, int64_t)
{
    return 0;
}

void Close(void *)
{
}

}  // namespace

const FormatReader LOADED_READER = {Open, Read, Close};
