#pragma once
// URLs may carry credentials; log lines show "user:***@" in place of a password.
#include <string>

namespace movira {

// In every "scheme://user:password@host" of text the password becomes "***".
// The user part is read as FFmpeg reads it: everything after "://" up to the
// last '@' before the authority ends (at the first '/', '?' or '#'), whatever
// characters it holds (apostrophes and blanks too); the password is what
// follows its first ':'. The rest of the text, query included, stays as it is.
std::string LogSafeUrl(const std::string &text);

} // namespace movira
