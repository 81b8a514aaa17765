// Reading one of Linux's /proc files, which are made afresh at each read.
#pragma once

#include <stddef.h>

// The start of the file at `path`, NUL-terminated in `text`; false if it cannot be read.
bool ReadProcFile(const char *path, char *text, size_t size);
