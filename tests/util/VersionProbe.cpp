// Built into shared libraries under different file names: the version lookup
// reads the name of the file that holds the calling code.
#include <string>

#include "util/SystemInfo.h"

extern "C" __attribute__((visibility("default"))) const char *ProbeSdkVersion()
{
    static const std::string version = GetSdkVersion();
    return version.c_str();
}
