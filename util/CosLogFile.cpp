// The rotating file output of the Cos log: a ring of files in the log folder.
// Nothing here logs: it runs inside the log's own lock.
#include <cstdlib>
#include <cstring>

#include "platform/PlatformFiles.h"
#include "util/CosLog.h"

namespace {
// With the folder and index these give names such as "mvr_run_0.log", up to index 14 for the 15
// files of the ring.
constexpr const char *kFilePrefix = "mvr_run";
constexpr const char *kFileExtension = "log";
} // namespace

extern "C" {

int Cos_FileOpen(const char *pucPath, FILE **ppstFile)
{
    // The "w+b" mode empties an existing file, so opening an index gives up what an earlier run or
    // round left in it.
    if (!pucPath || !ppstFile) return 1;
    *ppstFile = movira::platform::OpenFile(pucPath, "w+b");
    return *ppstFile ? 0 : 1;
}

int Cos_FileStat(const char *pucPath, ST_COS_FILE_STATUS *pstStatus)
{
    // On failure pstStatus is left as it was, so callers zero it first.
    if (!pucPath || !pstStatus) return 1;
    movira::platform::FileStatus status;
    if (!movira::platform::StatPath(pucPath, status)) return 1;
    pstStatus->bIsDirectory = status.isDirectory ? 1 : 0;
    pstStatus->llModifiedNs = status.modifiedNanoseconds;
    return 0;
}

char *Cos_LogFileName(const ST_COS_LOG_OUTPUT *pstOutput, unsigned int uiIndex)
{
    if (!pstOutput || !pstOutput->pucFolder) return nullptr;
    // The folder is an argument, never part of the format: it may hold '%'.
    int iLength = std::snprintf(nullptr, 0, "%s/%s_%u.%s", pstOutput->pucFolder, kFilePrefix, uiIndex, kFileExtension);
    if (iLength <= 0) return nullptr;
    auto *pucName = static_cast<char *>(std::calloc(static_cast<std::size_t>(iLength) + 1, 1));
    if (!pucName) return nullptr;
    std::snprintf(pucName, static_cast<std::size_t>(iLength) + 1, "%s/%s_%u.%s", pstOutput->pucFolder, kFilePrefix,
                  uiIndex, kFileExtension);
    return pucName;
}

unsigned int Cos_LogFileStartIndex(const long long *pllModified, unsigned int uiCount)
{
    if (!pllModified || uiCount == 0) return 0;
    long long llLatest = 0;
    unsigned int uiNewest = uiCount; // none yet
    // Times 5, 9, 3 make index 1 the newest and give 2. Times 5, 3, 9 make the last one the newest
    // and wrap to 0.
    for (unsigned int i = 0; i < uiCount; ++i) {
        if (pllModified[i] > llLatest) {
            llLatest = pllModified[i];
            uiNewest = i;
        }
    }
    // Also catches the case of no files at all, where uiNewest is still uiCount.
    if (uiNewest >= uiCount - 1) return 0;
    return uiNewest + 1;
}

// Opens file uiIndex of the output as its current file; 0 on success.
static int Cos_LogFileOpenIndex(ST_COS_LOG_OUTPUT *pstOutput, unsigned int uiIndex)
{
    // The output's file and index change only on success. The previous file must be closed by
    // then, because its pointer is overwritten.
    char *pucName = Cos_LogFileName(pstOutput, uiIndex);
    if (!pucName) return 1;
    FILE *pstFile = nullptr;
    int iResult = Cos_FileOpen(pucName, &pstFile);
    std::free(pucName);
    if (iResult != 0) return 1;
    pstOutput->pstFile = pstFile;
    pstOutput->uiFileIndex = uiIndex;
    return 0;
}

int Cos_LogAddFileOutPut(ST_COS_LOG_CATEGORY *pstCategory, const char *pucFolder)
{
    if (!pstCategory) return 1;
    // The output is linked before it has a file; until one is open, pstFile is null and
    // Cos_LogFileWrite drops the lines.
    ST_COS_LOG_OUTPUT *pstOutput = Cos_LogAddOutPut(pstCategory, COS_LOG_OUTPUT_FILE, Cos_LogFileWrite);
    if (!pstOutput) return 1;
    pstOutput->uiFileCount = COS_LOG_FILE_COUNT;
    pstOutput->uiByteLimit = COS_LOG_FILE_BYTE_LIMIT;
    pstOutput->uiWritten = 0;
    const bool bHasFolder = pucFolder && *pucFolder;
    // The output keeps its own copy, which Cos_LogDestroy frees. A null or empty folder means the
    // working directory.
    pstOutput->pucFolder = Cos_StrDup(bHasFolder ? pucFolder : ".");
    if (!pstOutput->pucFolder) {
        Cos_LogRmvOutPut(pstCategory, pstOutput);
        return 1;
    }

    ST_COS_FILE_STATUS stStatus = {};
    if (bHasFolder && (Cos_FileStat(pucFolder, &stStatus) != 0 || !stStatus.bIsDirectory)) {
        // A failure shows when the files are opened.
        movira::platform::MakeDirectory(pucFolder);
    }

    long long allModified[COS_LOG_FILE_COUNT] = {};
    for (unsigned int i = 0; i < pstOutput->uiFileCount; ++i) {
        char *pucName = Cos_LogFileName(pstOutput, i);
        ST_COS_FILE_STATUS stFile = {};
        // A file that cannot be examined keeps time 0, which the start index treats as missing.
        if (pucName && Cos_FileStat(pucName, &stFile) == 0) allModified[i] = stFile.llModifiedNs;
        std::free(pucName);
    }
    unsigned int uiStart = Cos_LogFileStartIndex(allModified, pstOutput->uiFileCount);
    // Tries each index once from the start, wrapping round: from 13 the order is 13, 14, 0 and on
    // to 12.
    for (unsigned int i = 0; i < pstOutput->uiFileCount; ++i) {
        if (Cos_LogFileOpenIndex(pstOutput, (uiStart + i) % pstOutput->uiFileCount) == 0) return 0;
    }
    // The output stays linked without a file. Cos_LogInit reacts by destroying the whole category.
    return 1;
}

void Cos_LogFileWrite(ST_COS_LOG_CATEGORY *pstCategory, ST_COS_LOG_OUTPUT *pstOutput, const char *pucLine, int iLength)
{
    (void)pstCategory;
    if (!pstOutput || !pstOutput->pstFile || !pucLine || iLength <= 0) return;
    std::size_t uiDone = std::fwrite(pucLine, 1, static_cast<std::size_t>(iLength), pstOutput->pstFile);
    // Flushed after each line, so that lines already logged reach the system even if the process
    // then crashes.
    std::fflush(pstOutput->pstFile);
    pstOutput->uiWritten += static_cast<unsigned int>(uiDone);
    // The size is checked after the write, so a line is never split between files, and a file may
    // pass the limit by part of its last line.
    Cos_LogFileRotate(pstOutput);
}

void Cos_LogFileRotate(ST_COS_LOG_OUTPUT *pstOutput)
{
    // The default limit 0xA00000 is 10,485,760 bytes; one byte less keeps the current file.
    if (!pstOutput || !pstOutput->pstFile || pstOutput->uiWritten < pstOutput->uiByteLimit) return;
    std::fclose(pstOutput->pstFile);
    pstOutput->pstFile = nullptr;
    pstOutput->uiWritten = 0;
    if (pstOutput->uiFileCount == 0) return;
    unsigned int uiIndex = pstOutput->uiFileIndex;
    for (unsigned int i = 0; i < pstOutput->uiFileCount; ++i) {
        // After index 14 comes 0, the oldest file in a full ring. The last attempt returns to the
        // file just closed. If none opens, pstFile stays null and later lines are dropped.
        uiIndex = (uiIndex + 1) % pstOutput->uiFileCount;
        if (Cos_LogFileOpenIndex(pstOutput, uiIndex) == 0) return;
    }
}

// Returns 1 if there is no open file. Closing skips the rotation, which would otherwise open, and
// so empty, the next file.
int Cos_LogFileFlush(ST_COS_LOG_CATEGORY *pstCategory, ST_COS_LOG_OUTPUT *pstOutput, int bClose)
{
    if (!pstCategory || !pstOutput || !pstOutput->pstFile) return 1;
    std::fflush(pstOutput->pstFile);
    if (bClose) {
        std::fclose(pstOutput->pstFile);
        pstOutput->pstFile = nullptr;
    } else {
        Cos_LogFileRotate(pstOutput);
    }
    return 0;
}

} // extern "C"
