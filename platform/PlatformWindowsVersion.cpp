/*
 * Answers false to every query and leaves the output arguments untouched, so a caller's variables
 * keep their earlier values.
 */
#include "platform/PlatformWindowsVersion.h"

namespace movira::platform {

bool QueryNtVersionNumbers(std::uint32_t &, std::uint32_t &, std::uint32_t &) { return false; }

bool QueryVersionEx(std::uint32_t &, std::uint32_t &) { return false; }

bool VerifyXpServicePackOrGreater(std::uint16_t) { return false; }

bool VerifyWorkstationProduct() { return false; }

bool IsWow64Process() { return false; }

} // namespace movira::platform
