#pragma once
// The Windows version queries. Linux has no Windows version: every query
// fails, so callers take their "cannot be read" paths.
#include <cstdint>

namespace movira::platform {

// RtlGetNtVersionNumbers; false when it is not available.
bool QueryNtVersionNumbers(std::uint32_t &major, std::uint32_t &minor, std::uint32_t &build);

// GetVersionExW; false on failure.
bool QueryVersionEx(std::uint32_t &major, std::uint32_t &minor);

// VerifyVersionInfo for major >= 5, minor >= 1 and the service pack >= n.
bool VerifyXpServicePackOrGreater(std::uint16_t servicePackMajor);

// VerifyVersionInfo for the product type equal to workstation.
bool VerifyWorkstationProduct();

// IsWow64Process: a 32-bit process on a 64-bit system. Never on x86_64.
bool IsWow64Process();

} // namespace movira::platform
