// Which files are in a container made for PCM, whatever their coding: the formats the system's
// own decoding keeps on Windows, where FFmpeg takes the rest.
#pragma once

#include "libbass/decoders/read_at.h"

// True when the file begins as WAVE (RIFF, RIFX or RF64), Sony Wave64, Sun AU or AIFF/AIFF-C.
bool IsPcmContainer(ReadAtFunction read_at, void *file);
