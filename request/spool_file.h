#pragma once
// The private temporary files that hold uploads, as the multipart decoder
// receives them and as a capture file restores them. Not part of the
// installed interface.

#include "temp_file.h"

// A new empty file from "/tmp/cgicXXXXXX", readable and writable by its owner
// only, open for reading and writing; removed with the owner unless kept.
// Invalid when it cannot be made (no file is left then).
quadcam::TempFile req_spool_file();
