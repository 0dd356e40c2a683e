#pragma once
// Text functions of the Cos library. Every result is a zero-filled heap copy
// that the caller frees with free().
#include <uchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A copy of the text; none for an absent text or when memory runs out. */
char *Cos_StrDup(const char *pucStr);

/* The text formatted from pucFormat, at most 2047 characters; none when the
 * result is empty or cannot be formatted. */
char *Cos_SprintfAlloc(const char *pucFormat, ...) __attribute__((format(printf, 1, 2)));

/* The UTF-16 form of UTF-8 text, zero-terminated; none when it yields nothing. */
char16_t *Cos_Utf8ToWide(const char *pucStr);

#ifdef __cplusplus
}
#endif
