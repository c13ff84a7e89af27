// The end-of-data values shared by every reader of files and streams: a
// clean end where a whole record could begin, and an end inside a record.
#pragma once

#include "base/error.h"

namespace korvanta::base {

inline const Sentinel ErrEOF{"EOF"};
inline const Sentinel ErrUnexpectedEOF{"unexpected EOF"};

}  // namespace korvanta::base
