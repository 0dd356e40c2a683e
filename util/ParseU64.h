#pragma once
// Strict decimal parsing of [first, last) (no terminator needed). out always
// receives a value, also when the result is false: the digits read before a
// bad character, the largest value on overflow, 0 for an empty range.
// Leading white space is skipped but makes the result false; a leading '-'
// gives the value modulo 2^64 of the negative number.
#include <cstdint>

bool ParseU64(const char *first, const char *last, std::uint64_t &out);
