#pragma once
// The one log of the process: every line enters through Cos_LogPrintf.
#include <stdarg.h>
#include <stdio.h>

#include "util/CosList.h"
#include "util/CosString.h"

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

/* Closes the process log opened by Cos_LogInit; a later Cos_LogInit opens it
 * again. Safe while other threads still log: their lines are dropped or
 * finished, and the category is freed only once no thread is inside it. */
void Cos_LogClose(void);

#define COS_LOG_LINE_BUF_SIZE 4096u
#define COS_LOG_OUTPUT_FILE 1u
#define COS_LOG_DEFAULT_MASK 7u /* error, warning and information */
#define COS_LOG_FILE_COUNT 15u
#define COS_LOG_FILE_BYTE_LIMIT 0xA00000u /* 10 MiB */

typedef struct ST_COS_LOG_CATEGORY ST_COS_LOG_CATEGORY;
typedef struct ST_COS_LOG_OUTPUT ST_COS_LOG_OUTPUT;
typedef struct ST_COS_LOG_LOCK ST_COS_LOG_LOCK; /* a recursive critical section */

typedef int (*PFUN_COS_LOG_FORMAT)(char *pucBuf, unsigned int uiSize, const char *pucFunc, int iLine,
                                   const char *pucTag, const char *pucLevelName, const char *pucFormat,
                                   va_list args);
typedef int (*PFUN_COS_LOG_POSTFORMAT)(char *pucBuf, int iLength);
typedef void (*PFUN_COS_LOG_WRITE)(ST_COS_LOG_CATEGORY *pstCategory, ST_COS_LOG_OUTPUT *pstOutput,
                                   const char *pucLine, int iLength);

struct ST_COS_LOG_OUTPUT {
    unsigned int uiKind;
    /* File state of a file output. The names are built from the folder, never
     * by using the folder as a format. */
    unsigned int uiFileIndex;
    char *pucFolder;
    FILE *pstFile;
    unsigned int uiWritten;
    unsigned int uiByteLimit;
    unsigned int uiFileCount;
    unsigned int uiLevelMask;
    PFUN_COS_LOG_FORMAT pfunFormat;
    PFUN_COS_LOG_POSTFORMAT pfunPostFormat;
    PFUN_COS_LOG_WRITE pfunWrite;
    ST_COS_LIST_NODE stNode;
};

struct ST_COS_LOG_CATEGORY {
    ST_COS_LOG_LOCK *pstLock;
    char *pucLineBuf; /* COS_LOG_LINE_BUF_SIZE bytes */
    char *pucName;
    ST_COS_LIST stOutputs;
};

/* The category: made with a "ICH" name, a line buffer, a lock and no outputs. */
ST_COS_LOG_CATEGORY *Cos_LogCategyCreate(void);
int Cos_LogDestroy(ST_COS_LOG_CATEGORY *pstCategory);
int Cos_LogCategyPrint(ST_COS_LOG_CATEGORY *pstCategory, const char *pucFunc, int iLine, const char *pucTag,
                       unsigned int uiLevel, const char *pucFormat, va_list args);

/* The printed name of a level, chosen by its exact value. */
const char *Cos_LogLevelName(unsigned int uiLevel);

ST_COS_LOG_OUTPUT *Cos_LogAddOutPut(ST_COS_LOG_CATEGORY *pstCategory, unsigned int uiKind, PFUN_COS_LOG_WRITE pfunWrite);
void Cos_LogRmvOutPut(ST_COS_LOG_CATEGORY *pstCategory, ST_COS_LOG_OUTPUT *pstOutput);

int Cos_LogFormatLine(char *pucBuf, unsigned int uiSize, const char *pucFunc, int iLine, const char *pucTag,
                      const char *pucLevelName, const char *pucFormat, va_list args);
int Cos_LogPostFormat(char *pucBuf, int iLength);

/* The rotating file output. */
typedef struct {
    int bIsDirectory;
    long long llModifiedNs; /* nanoseconds since the epoch */
} ST_COS_FILE_STATUS;

int Cos_LogAddFileOutPut(ST_COS_LOG_CATEGORY *pstCategory, const char *pucFolder);
void Cos_LogFileWrite(ST_COS_LOG_CATEGORY *pstCategory, ST_COS_LOG_OUTPUT *pstOutput, const char *pucLine, int iLength);
void Cos_LogFileRotate(ST_COS_LOG_OUTPUT *pstOutput);
int Cos_LogFileFlush(ST_COS_LOG_CATEGORY *pstCategory, ST_COS_LOG_OUTPUT *pstOutput, int bClose);
/* The heap text of file uiIndex of a file output (free() it); none on failure. */
char *Cos_LogFileName(const ST_COS_LOG_OUTPUT *pstOutput, unsigned int uiIndex);
/* The index to start with, from the modification times of files 0 to
 * uiCount - 1 (0 or less for a missing file): the one after the newest. The
 * times are nanoseconds, so that runs opened within one second keep their
 * order; only truly equal times tie, and the lower index stays the newest. */
unsigned int Cos_LogFileStartIndex(const long long *pllModified, unsigned int uiCount);
int Cos_FileOpen(const char *pucPath, FILE **ppstFile);
int Cos_FileStat(const char *pucPath, ST_COS_FILE_STATUS *pstStatus);

#ifdef __cplusplus
}
#endif
