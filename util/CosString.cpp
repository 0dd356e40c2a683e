#include "util/CosString.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/PlatformText.h"

namespace {
constexpr int kSprintfWorkSize = 2048;
}

extern "C" {

char *Cos_StrDup(const char *pucStr)
{
    if (!pucStr) return nullptr;
    std::size_t length = std::strlen(pucStr);
    char *pucCopy = static_cast<char *>(std::calloc(length + 1, 1));
    if (pucCopy) std::memcpy(pucCopy, pucStr, length);
    return pucCopy;
}

char *Cos_SprintfAlloc(const char *pucFormat, ...)
{
    if (!pucFormat) return nullptr;
    char aucWork[kSprintfWorkSize];
    va_list args;
    va_start(args, pucFormat);
    int iLength = std::vsnprintf(aucWork, sizeof aucWork, pucFormat, args);
    va_end(args);
    if (iLength <= 0) return nullptr;
    if (iLength >= kSprintfWorkSize) {
        std::fputs("vsPrintf Alloc exceed max size", stdout);
        std::fflush(stdout);
        iLength = kSprintfWorkSize - 1;
        aucWork[iLength] = '\0';
    }
    return Cos_StrDup(aucWork);
}

char16_t *Cos_Utf8ToWide(const char *pucStr)
{
    if (!pucStr) return nullptr;
    std::u16string wide = movira::platform::Utf8ToUtf16(pucStr);
    if (wide.empty()) return nullptr;
    auto *pusCopy = static_cast<char16_t *>(std::calloc(wide.size() + 1, sizeof(char16_t)));
    if (pusCopy) std::memcpy(pusCopy, wide.data(), wide.size() * sizeof(char16_t));
    return pusCopy;
}

} // extern "C"
