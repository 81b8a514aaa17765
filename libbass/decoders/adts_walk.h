// Raw AAC in ADTS frames, measured by walking the frames' headers: no parser, no decoding, so
// that an hour of it is measured at once.
#pragma once

#include <stdint.h>

#include "libbass/decoders/input_file.h"

struct AdtsCount {
    int64_t samples;  // 1,024 a raw data block; -1 where the walk meets what is no ADTS frame
    int rate;         // the headers' rate: HE-AAC's core rate, half the rate it decodes at
};

// Walks the file's frames from its start, past an ID3v2 tag, to its end or to tags at its end.
// A last frame cut short is not counted: it does not decode.
AdtsCount CountAdtsSamples(InputFile *input);
