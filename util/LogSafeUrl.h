#pragma once
// URLs may carry credentials; log lines show "user:***@" in place of a password.
#include <string>

namespace movira {

// Every "scheme://user:password@" in text becomes "scheme://user:***@"; the rest
// of the text, query included, stays as it is.
std::string LogSafeUrl(const std::string &text);

} // namespace movira
