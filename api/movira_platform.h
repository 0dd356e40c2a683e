/* In the source tree: the platform header that movira_api.h includes, from
 * where it lives (platform/); installed, the two headers lie side by side. */
#include "../platform/movira_platform.h"
