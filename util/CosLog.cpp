/*
 * Formats log lines and hands them to the outputs of a category, and manages the single category
 * that serves the whole process. Cos_LogInit builds it and opens the gate in g_uiLoggerUse;
 * Cos_LogPrintf passes the gate, prints through Cos_LogCategyPrint and leaves again. Cos_LogClose
 * shuts the gate, waits until the printers inside have left, and then frees the category. Within a
 * category, a recursive lock guards the output list and the shared line buffer.
 */
#include "util/CosLog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/PlatformSystem.h"

struct ST_COS_LOG_LOCK {
    // Recursive: the destroy walk holds it while removing outputs, which takes it again.
    std::recursive_mutex mutex;
};

namespace {

std::atomic<ST_COS_LOG_CATEGORY *> g_pstProcessLogger{nullptr};
std::atomic<unsigned int> g_uiInitCount{0};
char *g_pucLogFolder = nullptr;
// Who may use the process logger: the open flag and, below it, the number of
// printers that hold it. A printer counts itself in only while the flag is set,
// in one step with seeing it, so once the close has cleared the flag the count
// can only fall: the close waits for the printers that hold the category it is
// about to free, never for those that come later and find the log closed.
constexpr unsigned int kLoggerOpen = 0x80000000u;
// For example, 0x80000002 is an open log with two printers inside; after the close clears the
// flag, 2 is left and falls to 0.
std::atomic<unsigned int> g_uiLoggerUse{0};

bool HoldLogger()
{
    unsigned int uiUse = g_uiLoggerUse.load();
    do {
        // A failed exchange reloads uiUse, so the flag is tested again on each attempt.
        if ((uiUse & kLoggerOpen) == 0) return false;
    } while (!g_uiLoggerUse.compare_exchange_weak(uiUse, uiUse + 1));
    return true;
}

} // namespace

extern "C" {

const char *Cos_LogLevelName(unsigned int uiLevel)
{
    switch (uiLevel) {
    case 1: return "ERR";
    case 2: return "WARN";
    case 4: return "INFO";
    case 8: return "DBG";
    // The filter forms keep the plain level's bit: 17 is 16 + 1, so it passes any mask that lets
    // errors through. A mixed value such as 3 has no name here.
    case 17: return "ERRFILTER";
    case 34: return "WARNFILTER";
    case 68: return "INFFILTER";
    default: return "UNKOWN";
    }
}

ST_COS_LOG_CATEGORY *Cos_LogCategyCreate(void)
{
    // Zeroed memory is already a valid empty output list: no head, no tail, count 0.
    auto *pstCategory = static_cast<ST_COS_LOG_CATEGORY *>(std::calloc(1, sizeof(ST_COS_LOG_CATEGORY)));
    if (!pstCategory) return nullptr;
    pstCategory->pucName = Cos_StrDup("ICH");
    pstCategory->pucLineBuf = static_cast<char *>(std::calloc(COS_LOG_LINE_BUF_SIZE, 1));
    pstCategory->pstLock = new (std::nothrow) ST_COS_LOG_LOCK;
    // One branch serves each partial failure, because delete and free accept null.
    if (!pstCategory->pucName || !pstCategory->pucLineBuf || !pstCategory->pstLock) {
        delete pstCategory->pstLock;
        std::free(pstCategory->pucLineBuf);
        std::free(pstCategory->pucName);
        std::free(pstCategory);
        return nullptr;
    }
    return pstCategory;
}

ST_COS_LOG_OUTPUT *Cos_LogAddOutPut(ST_COS_LOG_CATEGORY *pstCategory, unsigned int uiKind, PFUN_COS_LOG_WRITE pfunWrite)
{
    if (!pstCategory || !pfunWrite) return nullptr;
    auto *pstOutput = static_cast<ST_COS_LOG_OUTPUT *>(std::calloc(1, sizeof(ST_COS_LOG_OUTPUT)));
    if (!pstOutput) return nullptr;
    pstOutput->uiKind = uiKind;
    pstOutput->pfunWrite = pfunWrite;
    pstOutput->pfunFormat = Cos_LogFormatLine;
    pstOutput->pfunPostFormat = Cos_LogPostFormat;
    pstOutput->uiLevelMask = COS_LOG_DEFAULT_MASK;
    // Linked last, once the callbacks and the mask are set, because a printer may use the output
    // as soon as the lock is released.
    std::lock_guard<std::recursive_mutex> guard(pstCategory->pstLock->mutex);
    Cos_list_NodeInit(&pstOutput->stNode, pstOutput);
    Cos_List_NodeAddTail(&pstCategory->stOutputs, &pstOutput->stNode);
    return pstOutput;
}

// Frees only the output record. The folder text and an open file must be released beforehand, as
// Cos_LogDestroy does.
void Cos_LogRmvOutPut(ST_COS_LOG_CATEGORY *pstCategory, ST_COS_LOG_OUTPUT *pstOutput)
{
    if (!pstCategory || !pstOutput) return;
    {
        std::lock_guard<std::recursive_mutex> guard(pstCategory->pstLock->mutex);
        Cos_list_NodeRmv(&pstCategory->stOutputs, &pstOutput->stNode);
    }
    std::free(pstOutput);
}

int Cos_LogPostFormat(char *pucBuf, int iLength)
{
    (void)pucBuf;
    return iLength;
}

// Writes the header, the message and a newline, and returns the length without the terminating
// null. A header of 50 and a message of 20 characters put the newline at index 70 and return 71. A
// line that is too long ends in "***" and a newline instead.
int Cos_LogFormatLine(char *pucBuf, unsigned int uiSize, const char *pucFunc, int iLine, const char *pucTag,
                      const char *pucLevelName, const char *pucFormat, va_list args)
{
    static const char kCut[] = "***\n";
    if (!pucBuf || uiSize < sizeof kCut + 3) return 0;
    // Leaves room for the cut mark and its null: a buffer of 4096 gives 4089, and the mark then
    // fills 4089 to 4093.
    const unsigned int uiLimit = uiSize - 7;
    if (!pucTag) pucTag = "";
    if (!pucLevelName) pucLevelName = "";

    movira::platform::LocalTime stTime = movira::platform::LocalTimeOf(std::time(nullptr));
    int iThread = movira::platform::CurrentThreadId();
    int iHeader;
    if (pucFunc)
        iHeader = std::snprintf(pucBuf, uiSize, "%02d-%02d %02d:%02d:%02d(%d) %s %s: [%s:%d]", stTime.month, stTime.day,
                                stTime.hour, stTime.minute, stTime.second, iThread, pucTag, pucLevelName, pucFunc, iLine);
    else
        iHeader = std::snprintf(pucBuf, uiSize, "%02d-%02d %02d:%02d:%02d(%d) %s %s:", stTime.month, stTime.day,
                                stTime.hour, stTime.minute, stTime.second, iThread, pucTag, pucLevelName);
    if (iHeader < 0) {
        iHeader = 0;
        pucBuf[0] = '\0';
    }
    // snprintf reports the length it wanted, not what it stored, so a cut header fails this test
    // and goes straight to the cut mark.
    if (static_cast<unsigned int>(iHeader) <= uiLimit) {
        int iMessage = pucFormat ? std::vsnprintf(pucBuf + iHeader, uiSize - iHeader, pucFormat, args) : -1;
        // A null format or a failed conversion keeps the header and puts the cut mark right after
        // it.
        if (iMessage < 0) {
            std::memcpy(pucBuf + iHeader, kCut, sizeof kCut);
            return iHeader + static_cast<int>(sizeof kCut - 1);
        }
        // A message of 5000 after a header of 50 gives 5050, above 4089, so the line is cut and
        // 4093 is returned.
        unsigned int uiLength = static_cast<unsigned int>(iHeader) + static_cast<unsigned int>(iMessage);
        if (uiLength <= uiLimit) {
            pucBuf[uiLength] = '\n';
            pucBuf[uiLength + 1] = '\0';
            return static_cast<int>(uiLength + 1);
        }
    }
    std::memcpy(pucBuf + uiLimit, kCut, sizeof kCut);
    return static_cast<int>(uiLimit + sizeof kCut - 1);
}

// Returns 0 even if no output wanted the level; 1 means there was no category.
int Cos_LogCategyPrint(ST_COS_LOG_CATEGORY *pstCategory, const char *pucFunc, int iLine, const char *pucTag,
                       unsigned int uiLevel, const char *pucFormat, va_list args)
{
    if (!pstCategory) return 1;
    if (!pucTag) pucTag = pstCategory->pucName;
    const char *pucLevelName = Cos_LogLevelName(uiLevel);

    // Held through the writes as well, since the outputs read the shared line buffer.
    std::lock_guard<std::recursive_mutex> guard(pstCategory->pstLock->mutex);
    int iLength = -1;
    ST_COS_LIST_ITERATOR pstIterator = nullptr;
    for (auto *pstOutput = static_cast<ST_COS_LOG_OUTPUT *>(Cos_ListLoopHead(&pstCategory->stOutputs, &pstIterator));
         pstOutput; pstOutput = static_cast<ST_COS_LOG_OUTPUT *>(Cos_ListLoopNext(&pstCategory->stOutputs, &pstIterator))) {
        // With the default mask 7, INFO (4) passes and DBG (8) is skipped.
        if ((pstOutput->uiLevelMask & uiLevel) == 0) continue;
        // Formatted once, by the first output that takes the level, and reused by the rest: args
        // can be consumed only once. When no output takes the level, nothing is formatted.
        if (iLength < 0) {
            iLength = pstOutput->pfunFormat(pstCategory->pucLineBuf, COS_LOG_LINE_BUF_SIZE, pucFunc, iLine, pucTag,
                                            pucLevelName, pucFormat, args);
            iLength = pstOutput->pfunPostFormat(pstCategory->pucLineBuf, iLength);
        }
        pstOutput->pfunWrite(pstCategory, pstOutput, pstCategory->pucLineBuf, iLength);
    }
    return 0;
}

int Cos_LogDestroy(ST_COS_LOG_CATEGORY *pstCategory)
{
    if (!pstCategory) return 1;
    ST_COS_LOG_LOCK *pstLock = pstCategory->pstLock;
    pstLock->mutex.lock();
    ST_COS_LIST_ITERATOR pstIterator = nullptr;
    // The iterator already holds the following entry, so freeing the current output does not break
    // the walk.
    for (auto *pstOutput = static_cast<ST_COS_LOG_OUTPUT *>(Cos_ListLoopHead(&pstCategory->stOutputs, &pstIterator));
         pstOutput; pstOutput = static_cast<ST_COS_LOG_OUTPUT *>(Cos_ListLoopNext(&pstCategory->stOutputs, &pstIterator))) {
        if (pstOutput->uiKind == COS_LOG_OUTPUT_FILE) {
            Cos_LogFileFlush(pstCategory, pstOutput, 1);
            // Freed here because Cos_LogRmvOutPut releases only the record.
            std::free(pstOutput->pucFolder);
            pstOutput->pucFolder = nullptr;
        }
        Cos_LogRmvOutPut(pstCategory, pstOutput);
    }
    // Unlocked before the delete below, since destroying a held mutex is undefined.
    pstLock->mutex.unlock();
    pstCategory->pstLock = nullptr;
    // Nobody else holds the category here: the process logger's close waits for
    // every printer that holds it first, and a category never published has none.
    delete pstLock;
    std::free(pstCategory->pucLineBuf);
    std::free(pstCategory->pucName);
    std::free(pstCategory);
    return 0;
}

int Cos_LogInit(const char *pucDir)
{
    if (g_uiInitCount.load() != 0) return 0;
    ST_COS_LOG_CATEGORY *pstCategory = Cos_LogCategyCreate();
    if (!pstCategory) return 1;
    g_uiInitCount.store(1);
    if (!pucDir || !*pucDir) {
        Cos_LogDestroy(pstCategory);
        return 1;
    }
    g_pucLogFolder = Cos_SprintfAlloc("%s%s", pucDir, "/log");
    if (g_pucLogFolder && *g_pucLogFolder) {
        if (Cos_LogAddFileOutPut(pstCategory, g_pucLogFolder) != 0) {
            // The process log is not open yet, so the message goes to stdout.
            std::printf("%s:Cos_LogAddFileOutPut :%d\n", "Cos_LogInit", __LINE__);
            std::fflush(stdout);
            Cos_LogDestroy(pstCategory);
            return 1;
        }
    }
    // The pointer is stored before the flag is set, so a printer that gets through HoldLogger
    // finds the category in place.
    g_pstProcessLogger.store(pstCategory);
    g_uiLoggerUse.fetch_or(kLoggerOpen);
    return 0;
}

// Must not be called from inside an output's write: that thread's own hold would keep the count
// above zero and the wait would never end.
void Cos_LogClose(void)
{
    if (g_uiInitCount.load() == 0) return;
    std::free(g_pucLogFolder);
    g_pucLogFolder = nullptr;
    g_uiLoggerUse.fetch_and(~kLoggerOpen);
    // Yields for the first 1000 rounds, then sleeps 1 ms (1,000,000 ns) per round.
    for (unsigned int uiSpins = 0; g_uiLoggerUse.load() != 0; ++uiSpins) {
        if (uiSpins < 1000)
            movira::platform::YieldProcessor();
        else {
            struct timespec stPause = {0, 1000000};
            nanosleep(&stPause, nullptr);
        }
    }
    // The exchange may yield null when no category was published; Cos_LogDestroy then just returns
    // 1.
    Cos_LogDestroy(g_pstProcessLogger.exchange(nullptr));
    g_uiInitCount.store(0);
}

int Cos_LogPrintf(const char *pucFunc, int iLine, const char *pucTag, unsigned int uiLevel, const char *pucFormat, ...)
{
    // While the log is closed the line is dropped and 1 is returned.
    if (!HoldLogger()) return 1;
    int iResult = 1;
    if (ST_COS_LOG_CATEGORY *pstCategory = g_pstProcessLogger.load()) {
        va_list args;
        va_start(args, pucFormat);
        iResult = Cos_LogCategyPrint(pstCategory, pucFunc, iLine, pucTag, uiLevel, pucFormat, args);
        va_end(args);
    }
    // Must follow the last use of the category: the close may free it as soon as the count reaches
    // zero.
    g_uiLoggerUse.fetch_sub(1);
    return iResult;
}

} // extern "C"
