// Raw elementary streams measured by walking their frames' headers: no parser, no decoding, so
// that an hour of ADTS (raw AAC), AC-3 or E-AC-3 is measured at once.
#pragma once

#include <stdint.h>

#include "libbass/decoders/input_file.h"

struct FrameCount {
    int64_t samples;  // -1 where the walk meets what is no frame of the stream
    int rate;         // the headers' rate: HE-AAC's core rate, half the rate it decodes at
};

// Walks the file's frames from its start, past an ID3v2 tag, to its end or to tags at its end,
// counting what FFmpeg decodes of them (a last frame cut short, say: AC-3's decodes, AAC's not).
FrameCount CountAdtsSamples(InputFile *input);  // 1,024 samples a raw data block
FrameCount CountAc3Samples(InputFile *input);   // 1,536 a frame; E-AC-3's, 256 a block
