#pragma once
// The one log of the process: every line enters through Cos_LogPrintf.
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels; the filter forms (plain level + 16, 32, 64) mark throttled lines. */
#define COS_LOG_ERR 1u
#define COS_LOG_WARN 2u
#define COS_LOG_INFO 4u
#define COS_LOG_DBG 8u
#define COS_LOG_ERRFILTER 17u
#define COS_LOG_WARNFILTER 34u
#define COS_LOG_INFFILTER 68u

int Cos_LogInit(const char *pucDir);
int Cos_LogPrintf(const char *pucFunc, int iLine, const char *pucTag, unsigned int uiLevel,
                  const char *pucFormat, ...) __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif
